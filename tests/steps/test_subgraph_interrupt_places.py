"""Questions asked inside nested pipelines, wherever the nesting step stands: the parent suspends, its resume
answers the nested run from the checkpoints kept in the parent's saver (after a restart too), and the
parent's reducer keys get each nested update once."""

import asyncio
from typing import Any

import pytest
from langgraph.types import interrupt
from support.reducer_trails import names, reducer_state_types
from support.resumed_sessions import run_answering, sessions  # noqa: F401 (a fixture)
from vorl_core.retry import RetryConfig

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import if_else, interrupt as ask_step, parallel, subgraph, transform, try_catch
from vorl_pipeline.steps.pipeline_step import BasePipelineStep


STATE_TYPES = reducer_state_types(a1=Any, a2=Any)


def say(name, ran):
    def run(data):
        ran.append(name)
        return [name]

    return transform(run, output_state="trail", name=name)


class AskDirectly(BasePipelineStep):
    """A step that calls the graph library's interrupt() itself and records the answer."""

    def __init__(self, name, key):
        super().__init__(name)
        self.key = key

    @property
    def output_state_keys(self):
        return {"trail", self.key}

    async def execute(self, state, runtime, config=None):
        answer = interrupt(f"{self.key}?")
        return {"trail": [f"got:{answer}"], self.key: answer}


# Where the nesting steps stand: the steps holding them
def top(nested, ran, state):
    return nested


def if_branch(nested, ran, state):
    return [if_else(lambda state: True, nested, say("no", ran), name="place")]


def try_body(nested, ran, state):
    return [try_catch(nested, say("caught", ran), name="place")]


def squashed_branch(nested, ran, state):
    return [parallel([nested, [say("other", ran)]], squash=True, name="place")]


def nested_pipeline(nested, ran, state):
    return [subgraph(Pipeline(nested, state_type=state, name="middle"), name="place")]


PLACES = [top, if_branch, try_body, squashed_branch, nested_pipeline]
# what the place itself adds to the trail
PLACE_TRAIL = {squashed_branch: ["other"]}


@pytest.mark.parametrize("place", PLACES, ids=lambda place: place.__name__)
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_a_nested_step_calling_interrupt_itself_is_resumed_from_the_parents_saver(place, reducer, sessions):
    state = STATE_TYPES[reducer]
    ran = []

    def build(saver):
        inner = Pipeline([say("i1", ran), AskDirectly("ask", "a1"), say("i2", ran)], state_type=state, name="inner")
        steps = place([subgraph(inner, name="sub")], ran, state)
        return Pipeline([say("o1", ran), *steps, say("o2", ran)], state_type=state, checkpointer=saver)

    asked, result = await run_answering(sessions, build, {"a1?": "yes"})
    assert asked == ["a1?"]
    assert names(result["trail"]) == ["o1", "i1", "got:yes", "i2", *PLACE_TRAIL.get(place, []), "o2"]
    assert result["a1"] == "yes"
    # the nested steps before the question ran once: the resume went on from the nested checkpoint
    assert ran.count("o1") == ran.count("i1") == ran.count("i2") == 1


class NoSaverOfItsOwn(Pipeline):
    """A subclass whose `checkpointer` property gives None: nested, it keeps its checkpoints where a plain
    pipeline without a saver does."""

    @property
    def checkpointer(self):
        return None

    @checkpointer.setter
    def checkpointer(self, value):
        pass


# the question a nested pipeline asks, and what its answer adds to the trail
QUESTIONS = {
    "interrupt step": (lambda: ask_step("a1?", resume_value_map="a1", name="ask"), []),
    "interrupt()": (lambda: AskDirectly("ask", "a1"), ["got:yes"]),
}


@pytest.mark.parametrize("question", list(QUESTIONS))
@pytest.mark.parametrize("place", PLACES, ids=lambda place: place.__name__)
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_a_nested_subclass_whose_property_gives_no_saver_asks_through_the_parents(question, place, reducer,
                                                                                        sessions):
    state = STATE_TYPES[reducer]
    ask, answered = QUESTIONS[question]
    ran = []

    def build(saver):
        inner = NoSaverOfItsOwn([say("i1", ran), ask(), say("i2", ran)], state_type=state, name="inner")
        steps = place([subgraph(inner, name="sub")], ran, state)
        return Pipeline([say("o1", ran), *steps, say("o2", ran)], state_type=state, checkpointer=saver)

    asked, result = await run_answering(sessions, build, {"a1?": "yes"})
    assert (asked, result["a1"]) == (["a1?"], "yes")
    assert names(result["trail"]) == ["o1", "i1", *answered, "i2", *PLACE_TRAIL.get(place, []), "o2"]
    assert ran.count("i1") == ran.count("i2") == 1


def asking_pipelines(state, ran):
    """Two nested pipelines that each ask a question between two steps."""
    return [
        Pipeline([say(f"x{k}", ran), ask_step(f"q{k}", resume_value_map=f"a{k}", name=f"ask{k}"), say(f"y{k}", ran)],
                 state_type=state, name=f"n{k}")
        for k in (1, 2)
    ]


def in_sequence(first, second):
    return [subgraph(first, name="s1"), subgraph(second, name="s2")]


def squashed(first, second):
    return [parallel([[subgraph(first, name="s1")], [subgraph(second, name="s2")]], squash=True, name="par")]


@pytest.mark.parametrize("place", PLACES, ids=lambda place: place.__name__)
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
@pytest.mark.parametrize("arrangement", [in_sequence, squashed], ids=lambda arrangement: arrangement.__name__)
async def test_two_asking_nested_pipelines_hand_back_each_update_once(arrangement, place, reducer, sessions):
    state = STATE_TYPES[reducer]
    ran = []

    def build(saver):
        steps = place(arrangement(*asking_pipelines(state, ran)), ran, state)
        return Pipeline(steps, state_type=state, checkpointer=saver)

    asked, result = await run_answering(sessions, build, {"q1": "ans1", "q2": "ans2"})
    assert asked == ["q1", "q2"]
    assert (result["a1"], result["a2"]) == ("ans1", "ans2")
    assert names(result["trail"]) == ["x1", "y1", "x2", "y2", *PLACE_TRAIL.get(place, [])]
    # each nested step ran once: a resumed node goes on with its nested runs and does not start them again
    assert [ran.count(name) for name in ("x1", "y1", "x2", "y2")] == [1, 1, 1, 1]


class SlowStep(BasePipelineStep):
    """Records that it started, then takes a while: a sibling's question arrives before it ends."""

    def __init__(self, name, ran):
        super().__init__(name)
        self.ran = ran

    @property
    def output_state_keys(self):
        return {"trail"}

    async def execute(self, state, runtime, config=None):
        self.ran.append(self.name)
        await asyncio.sleep(0.05)
        return {"trail": [self.name]}


@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_a_question_in_one_squashed_branch_lets_its_siblings_run_to_their_end(reducer, sessions):
    state = STATE_TYPES[reducer]
    ran = []

    def build(saver):
        asking = Pipeline([ask_step("q1", resume_value_map="a1", name="ask1")], state_type=state, name="asking")
        slow = Pipeline([SlowStep("slow", ran)], state_type=state, name="slow")
        branches = [[subgraph(asking, name="s1")], [subgraph(slow, name="s2")]]
        return Pipeline([parallel(branches, squash=True, name="par")], state_type=state, checkpointer=saver)

    asked, result = await run_answering(sessions, build, {"q1": "ans1"})
    assert asked == ["q1"]
    assert result["a1"] == "ans1" and names(result["trail"]) == ["slow"]
    # the slow branch was not cut off by the question: the resume found its nested run ended
    assert ran == ["slow"]


def failing_once(name, ran):
    """A step that fails on its first run only, across pipeline objects made anew."""
    failures = [RuntimeError(f"{name} failed once")]

    def run(data):
        ran.append(name)
        if failures:
            raise failures.pop()
        return [name]

    return lambda: transform(run, output_state="trail", name=name)


def cut_off_pipeline(state, ran, fail):
    return Pipeline([say("a", ran), fail(), say("c", ran)], state_type=state, name="inner")


@pytest.mark.parametrize("place", [top, if_branch, squashed_branch, nested_pipeline], ids=lambda place: place.__name__)
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_a_nested_run_a_failure_cut_off_goes_on_from_where_it_stopped(place, reducer, sessions):
    state = STATE_TYPES[reducer]
    ran = []
    fail = failing_once("b", ran)

    def build(saver):
        steps = place([subgraph(cut_off_pipeline(state, ran, fail), name="sub")], ran, state)
        return Pipeline([say("o", ran), *steps, say("z", ran)], state_type=state, checkpointer=saver)

    with pytest.raises(Exception):
        await build(await sessions.next()).invoke({"trail": []}, thread_id="t")
    result = await build(await sessions.next()).invoke(None, thread_id="t")
    assert names(result["trail"]) == ["o", "a", "b", "c", *PLACE_TRAIL.get(place, []), "z"]
    assert ran.count("a") == 1 and ran.count("b") == 2


@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_a_retried_node_goes_on_with_the_nested_run_it_holds(reducer, sessions):
    state = STATE_TYPES[reducer]
    ran = []
    fail = failing_once("b", ran)
    retry = RetryConfig(max_retries=2, base_delay=0, max_delay=0, jitter=False)
    nested = subgraph(cut_off_pipeline(state, ran, fail), name="sub", retry_config=retry)
    pipeline = Pipeline([say("o", ran), nested, say("z", ran)], state_type=state, checkpointer=await sessions.next())
    result = await pipeline.invoke({"trail": []}, thread_id="t")
    assert names(result["trail"]) == ["o", "a", "b", "c", "z"]
    assert ran.count("a") == 1
