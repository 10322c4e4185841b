"""The interrupt step: suspends a checkpointed run for human input and maps the resume value into the state."""

import collections
import hashlib
import logging
from typing import Any, TypedDict

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.graph import END, START, StateGraph
from langgraph.types import Command

from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineTypeError, PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import subgraph, transform, try_catch
from vorl_pipeline.steps.conditional_step import ConditionalStep
from vorl_pipeline.steps.interrupt_step import InterruptStep
from vorl_pipeline.steps.step_error_handler.empty_step_error_handler import EmptyStepErrorHandler
from vorl_pipeline.types import CacheConfig
from vorl_pipeline.utils.step_execution import has_interrupt_step

from branching_fixtures import Mark, RouteState
from support.resumed_sessions import sessions  # noqa: F401 (a fixture)

NOT_A_DICT = ("Expected resume value to be a dict when resume_value_map is a list, got a different type. Pass a dict "
              "as the resume value and retry.")


class Box(TypedDict, total=False):
    update: Any


async def run_and_resume(step, resume_value):
    """Runs `step.execute` in a node of a real checkpointed graph, resumes it and returns what execute returned."""

    async def node(state, runtime):
        return {"update": await step.execute(state, runtime)}

    graph = StateGraph(Box)
    graph.add_node("node", node)
    graph.add_edge(START, "node")
    graph.add_edge("node", END)
    app = graph.compile(checkpointer=InMemorySaver())
    config = {"configurable": {"thread_id": "t"}}
    suspended = await app.ainvoke({}, config)
    resumed = await app.ainvoke(Command(resume=resume_value), config)
    return suspended["__interrupt__"][0].value, resumed["update"]


@pytest.mark.parametrize(
    "resume_value_map, resume_value, update",
    [
        (None, {"a": 1}, None),
        ("answer", {"a": 1}, {"answer": {"a": 1}}),
        ("answer", "yes", {"answer": "yes"}),
        (["a", "b"], {"a": 1, "c": 3}, {"a": 1}),
        (["a", "a"], {"a": 1}, {"a": 1}),
        ([], {"a": 1}, {}),
        (("a", "b"), {"a": 1}, {("a", "b"): {"a": 1}}),
    ],
    ids=["no-map", "one-key-dict", "one-key-text", "listed-keys", "key-listed-twice", "empty-list", "tuple-is-one-key"],
)
async def test_the_resume_value_is_mapped_into_an_update(resume_value_map, resume_value, update):
    step = InterruptStep("ask", resume_value_map=resume_value_map)
    payload, returned = await run_and_resume(step, resume_value)
    assert payload == "Pipeline interrupted."
    assert returned == update


@pytest.mark.parametrize(
    "resume_value_map, keys",
    [(None, set()), ("answer", {"answer"}), (["a", "b"], {"a", "b"}), (("a", "b"), set())],
)
def test_output_state_keys(resume_value_map, keys):
    assert InterruptStep("ask", resume_value_map=resume_value_map).output_state_keys == keys


@pytest.mark.parametrize("resume_value_map", [["a"], []])
async def test_a_list_map_needs_a_dict_resume_value(resume_value_map):
    with pytest.raises(PipelineTypeError, match=NOT_A_DICT):
        await run_and_resume(InterruptStep("ask", resume_value_map=resume_value_map), "not a dict")


async def test_a_dict_message_is_handed_over_unchanged():
    message = {"question": "Approve?", "options": ["yes", "no"]}
    payload, _ = await run_and_resume(InterruptStep("ask", message), "seen")
    assert payload == message


@pytest.mark.parametrize("cache", [None, "absent"])
def test_cache_none_is_accepted(cache):
    kwargs = {} if cache == "absent" else {"cache": cache}
    step = InterruptStep("ask", **kwargs)
    assert (step.cache_store, step._cache_wrapper) == (None, None)


@pytest.mark.parametrize("cache", [CacheConfig(store=object()), {}])
def test_a_cache_is_refused(cache):
    with pytest.raises(PipelineValueError, match="InterruptStep inherently cannot be cached since it halts "
                                                 "execution. Do not pass `cache`."):
        InterruptStep("ask", cache=cache)


def test_unknown_keywords_fail_in_the_step_base():
    with pytest.raises(TypeError):
        InterruptStep("ask", colour="red")


async def test_a_pipeline_suspends_at_the_step_and_resume_maps_the_value_into_the_state():
    ran = []
    pipeline = Pipeline([Mark("before", ran), InterruptStep("ask", "Approve?", "answer"), Mark("after", ran)],
                        state_type=RouteState)
    assert pipeline.checkpointer is not None
    suspended = await pipeline.invoke({}, thread_id="t1")
    assert [item.value for item in suspended["__interrupt__"]] == ["Approve?"]
    assert (suspended["last"], "answer" in suspended, ran) == ("before", False, ["before"])
    resumed = await pipeline.resume("t1", "approved")
    assert (resumed["answer"], resumed["last"], ran) == ("approved", "after", ["before", "after"])


async def test_the_node_runs_without_span_and_error_handler(spans):
    handler = EmptyStepErrorHandler(output_state="answer")
    pipeline = Pipeline([InterruptStep("ask", resume_value_map=["a"], error_handler=handler)], state_type=RouteState)
    await pipeline.invoke({}, thread_id="t2")
    with pytest.raises(Exception) as info:
        await pipeline.resume("t2", "not a dict")
    chain = [info.value, info.value.__cause__]
    assert any(isinstance(error, PipelineTypeError) and NOT_A_DICT in str(error) for error in chain)
    assert not [span for span in spans.get_finished_spans() if span.name == "pipeline.step.ask"]


async def test_an_interrupt_step_added_after_construction_still_gets_a_checkpointer(caplog):
    caplog.set_level(logging.WARNING)
    pipeline = Pipeline([Mark("before")], state_type=RouteState)
    assert pipeline.checkpointer is None
    pipeline.add_step(InterruptStep("ask", resume_value_map="answer"))
    suspended = await pipeline.invoke({}, thread_id="late")
    assert "__interrupt__" in suspended and pipeline.checkpointer is not None
    assert (await pipeline.resume("late", 42))["answer"] == 42


async def test_an_interrupt_step_inside_a_branch_makes_the_pipeline_checkpointed():
    step = ConditionalStep("R", {"a": [Mark("A"), InterruptStep("ask", resume_value_map="answer")]},
                           lambda data: "a")
    assert has_interrupt_step([step]) and not has_interrupt_step([Mark("A"), ConditionalStep("S", {"a": Mark("B")})])
    pipeline = Pipeline([step], state_type=RouteState)
    assert isinstance(pipeline.checkpointer, InMemorySaver)
    assert "__interrupt__" in await pipeline.invoke({}, thread_id="t3")
    assert (await pipeline.resume("t3", "yes"))["answer"] == "yes"


class Answers(TypedDict, total=False):
    a1: str
    a2: str
    a3: str
    done: str


def asking_around_a_failure(attempts):
    """Three questions, and between the second and the third a step that fails on its first run."""

    def fail_once(data):
        attempts["runs"] += 1
        if attempts["runs"] == 1:
            raise ValueError("flaky")
        return "done"

    return [InterruptStep("ask1", message="q1", resume_value_map="a1"),
            InterruptStep("ask2", message="q2", resume_value_map="a2"),
            transform(fail_once, input_states=[], output_state="done", name="flaky"),
            InterruptStep("ask3", message="q3", resume_value_map="a3")]


# Where the questions stand: each in a node of its own, or all in the node of one step
STEP_LISTS = {
    "top": lambda steps, saver: steps,
    "try body": lambda steps, saver: [try_catch(steps, name="guarded")],
    "nested pipeline": lambda steps, saver: [subgraph(Pipeline(steps, state_type=Answers, name="inner"), name="nest")],
    "nested own saver": lambda steps, saver: [
        subgraph(Pipeline(steps, state_type=Answers, name="inner", checkpointer=saver), name="nest")],
}
# The failing step's runs: once failing, once on from the failure, and in a try body once more when its node runs
# again for the last answer
FLAKY_RUNS = {"try body": 3}


@pytest.mark.parametrize("place", list(STEP_LISTS))
async def test_a_plain_answer_taken_by_a_failed_run_does_not_answer_the_next_question(place, sessions):
    attempts = collections.Counter()

    def build(saver):
        steps = STEP_LISTS[place](asking_around_a_failure(attempts), saver)
        return Pipeline(steps, state_type=Answers, checkpointer=saver, name="outer")

    result = await build(await sessions.next()).invoke({}, thread_id="t")
    asked = []
    while "__interrupt__" in result and len(asked) < 5:
        (question,) = result["__interrupt__"]
        asked.append(question.value)
        try:
            result = await build(await sessions.next()).resume("t", f"for {question.value}")
        except PipelineRuntimeError:
            result = await build(await sessions.next()).invoke(None, thread_id="t")  # on from the failure
    assert attempts["runs"] == FLAKY_RUNS.get(place, 2)
    assert asked == ["q1", "q2", "q3"]
    assert result == {"a1": "for q1", "a2": "for q2", "done": "done", "a3": "for q3"}


# Dict answers that have the shape of answers by question id (every key 32 hex digits) but name no pending question
DICT_ANSWERS = {"empty": {}, "digest keys": {hashlib.md5(b"report.pdf").hexdigest(): "relevant"}}


@pytest.mark.parametrize("answer", list(DICT_ANSWERS.values()), ids=list(DICT_ANSWERS))
@pytest.mark.parametrize("place", list(STEP_LISTS))
async def test_a_dict_answer_of_hex_keys_answers_the_one_pending_question(place, answer, sessions):
    def build(saver):
        steps = STEP_LISTS[place]([InterruptStep("ask1", message="q1", resume_value_map="a1"),
                                   InterruptStep("ask2", message="q2", resume_value_map="a2")], saver)
        return Pipeline(steps, state_type=Answers, checkpointer=saver, name="outer")

    await build(await sessions.next()).invoke({}, thread_id="t")
    result = await build(await sessions.next()).resume("t", answer)
    (question,) = result["__interrupt__"]
    assert question.value == "q2"
    result = await build(await sessions.next()).resume("t", {question.id: "by id"})  # answers by id still
    assert (result["a1"], result["a2"], "__interrupt__" in result) == (answer, "by id", False)
