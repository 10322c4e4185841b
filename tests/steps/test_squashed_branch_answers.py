"""Branches of one squashed parallel step that ask questions: each answer reaches the branch whose question it
answers, whichever branch reaches its question first in each run of the node, as with the separate graph
tasks of an expanded parallel step."""

import asyncio
from typing import Any

import pytest
from langgraph.types import interrupt
from support.reducer_trails import names, reducer_state_types, say
from support.resumed_sessions import LateFirst, run_answering, sessions  # noqa: F401 (sessions: a fixture)
from support.step_places import if_branch, nested_own_saver, nested_pipeline, top, try_body

from vorl_core import Component
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import interrupt as ask_step, parallel, step, transform
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.types import Val


STATE_TYPES = reducer_state_types(a0=Any, b0=Any, a1=Any, a2=Any)


class Runs:
    """How many runs of the pipeline have been built: the run a delay is looked up for."""

    def __init__(self):
        self.count = 0


class Delay(BasePipelineStep):
    """Sleeps for the delay its table gives the current run (the last one for later runs)."""

    def __init__(self, name, delays, runs):
        super().__init__(name)
        self.delays, self.runs = delays, runs

    @property
    def output_state_keys(self):
        return set()

    async def execute(self, state, runtime, config=None):
        await asyncio.sleep(self.delays[min(self.runs.count - 1, len(self.delays) - 1)])


# The delays before each branch asks, by run: which branch reaches its question first changes between runs.
TIMINGS = {
    "second first, then first first": ([0.03, 0.0], [0.0, 0.03]),
    "first first, then second first": ([0.0, 0.03], [0.03, 0.0]),
    "second first always": ([0.03], [0.0]),
}

# The questions of each branch: state key of each answer
QUESTIONS = {
    "one each": (["a0"], ["a1"]),
    "two in the first": (["a0", "b0"], ["a1"]),
}


class Ask(Component):
    """A component that calls the graph library's interrupt() itself."""

    async def _run(self, question):
        return interrupt(question)


# The steps that ask for the answer under a state key: an interrupt step, or code calling interrupt() itself
ASKERS = {
    "interrupt_step": lambda key: ask_step(f"{key}?", resume_value_map=key, name=f"ask_{key}"),
    "transform": lambda key: transform(lambda data: interrupt(f"{key}?"), output_state=key, name=f"ask_{key}"),
    "component": lambda key: step(Ask(), output_state=key, input_map={"question": Val(f"{key}?")}, name=f"ask_{key}"),
}


def branches(timing, questions, runs, asker="interrupt_step"):
    return [
        [Delay(f"wait{k}", TIMINGS[timing][k], runs), *[ASKERS[asker](key) for key in questions[k]], say(f"done{k}")]
        for k in (0, 1)
    ]


# (place, squash): the squashed step in every place, and the expanded one, the yardstick, at the top
ARRANGEMENTS = [(place, True) for place in (top, if_branch, try_body, nested_pipeline)] + [(top, False)]


@pytest.mark.parametrize("place, squash", ARRANGEMENTS,
                         ids=[f"{place.__name__}-{'squashed' if squash else 'expanded'}" for place, squash in ARRANGEMENTS])
@pytest.mark.parametrize("timing", list(TIMINGS))
@pytest.mark.parametrize("questions", list(QUESTIONS))
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
@pytest.mark.parametrize("by_id", [False, True], ids=["plain", "by_id"])
async def test_each_branch_gets_the_answer_to_its_own_question(place, squash, timing, questions, reducer, by_id,
                                                               sessions):
    state = STATE_TYPES[reducer]
    runs = Runs()

    def build(saver):
        runs.count += 1
        fan = parallel(branches(timing, QUESTIONS[questions], runs), squash=squash, name="fan")
        return Pipeline([say("o"), *place(fan, state, saver), say("z")], state_type=state, checkpointer=saver)

    keys = [key for branch in QUESTIONS[questions] for key in branch]
    asked, result = await asyncio.wait_for(
        run_answering(sessions, build, lambda question, count: f"for {question}", by_id=by_id), 20)
    assert sorted(asked) == sorted(f"{key}?" for key in keys)
    assert {key: result.get(key) for key in keys} == {key: f"for {key}?" for key in keys}
    # each branch's update is merged once (an expanded step's tasks may finish in either order)
    trail = names(result["trail"])
    assert (trail[0], sorted(trail[1:-1]), trail[-1]) == ("o", ["done0", "done1"], "z")


@pytest.mark.parametrize("place", [top, if_branch, try_body, nested_pipeline, nested_own_saver],
                         ids=lambda place: place.__name__)
@pytest.mark.parametrize("asker", ["transform", "component"])
@pytest.mark.parametrize("timing", list(TIMINGS))
@pytest.mark.parametrize("questions", list(QUESTIONS))
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_a_branch_step_calling_interrupt_itself_gets_its_own_answer(place, asker, timing, questions, reducer,
                                                                         sessions):
    state = STATE_TYPES[reducer]
    runs = Runs()

    def build(saver):
        runs.count += 1
        fan = parallel(branches(timing, QUESTIONS[questions], runs, asker), squash=True, name="fan")
        return Pipeline([say("o"), *place(fan, state, saver), say("z")], state_type=state, checkpointer=saver)

    keys = [key for branch in QUESTIONS[questions] for key in branch]
    asked, result = await asyncio.wait_for(
        run_answering(sessions, build, lambda question, count: f"for {question}"), 20)
    # asked in branch order, whichever branch reaches its question first
    assert asked == [f"{key}?" for key in keys]
    assert {key: result.get(key) for key in keys} == {key: f"for {key}?" for key in keys}
    assert names(result["trail"]) == ["o", "done0", "done1", "z"]


class AskLateFirst(BasePipelineStep):
    """Asks for the answer under its key as one of the members `asking` (LateFirst)."""

    def __init__(self, key, asking):
        super().__init__(f"ask_{key}")
        self.key, self.asking = key, asking

    @property
    def output_state_keys(self):
        return {self.key}

    async def execute(self, state, runtime, config=None):
        return {self.key: await self.asking.ask_async(self.key, f"{self.key}?")}


@pytest.mark.parametrize("place", [top, if_branch, try_body, nested_pipeline, nested_own_saver],
                         ids=lambda place: place.__name__)
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_a_branch_asking_out_of_turn_behind_a_pending_question_is_not_run_again(place, reducer, sessions):
    state, keys = STATE_TYPES[reducer], ["a0", "a1", "a2"]
    asking = LateFirst(keys)

    def build(saver):
        asking.new_run()
        fan = parallel([[AskLateFirst(key, asking), say(f"done_{key}")] for key in keys], squash=True, name="fan")
        return Pipeline([say("o"), *place(fan, state, saver), say("z")], state_type=state, checkpointer=saver)

    asked, result = await asyncio.wait_for(
        run_answering(sessions, build, lambda question, count: f"for {question}"), 20)
    assert asked == [f"{key}?" for key in keys]
    assert {key: result.get(key) for key in keys} == {key: f"for {key}?" for key in keys}
    assert names(result["trail"]) == ["o", "done_a0", "done_a1", "done_a2", "z"]
    # a branch asking out of turn runs again only in a run where every question before its own is answered
    assert dict(asking.starts) == {"a0": 4, "a1": 7, "a2": 6}
