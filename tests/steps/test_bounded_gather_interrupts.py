"""Work gathered under a `max_concurrency` bound, one member of which asks the run's caller a question: every
member gives its permit back when it ends, however it ends, so the question comes back, the waiting members
still get their turn in order, and each resume answers the right member."""

import asyncio
from typing import Any

import pytest
from langgraph.errors import GraphInterrupt
from langgraph.types import interrupt
from support.reducer_trails import names, reducer_state_types, say
from support.resumed_sessions import run_answering, sessions  # noqa: F401 (a fixture)

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import interrupt as ask_step, map_reduce, parallel
from vorl_pipeline.steps.map_reduce_step import MapReduceStep
from vorl_pipeline.steps.parallel_step import ParallelStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep


STATE_TYPES = reducer_state_types(items=list, out=Any, a=Any)


class Turns:
    """Which members started, in order, and how many were running at most at once."""

    def __init__(self):
        self.started, self.running, self.most_running = [], 0, 0

    async def take(self, member):
        self.started.append(member)
        self.running += 1
        self.most_running = max(self.most_running, self.running)
        await asyncio.sleep(0.001)

    def leave(self):
        self.running -= 1


class Member(BasePipelineStep):
    """A branch step that holds its turn across an await, then adds its name to the trail."""

    def __init__(self, name, turns):
        super().__init__(name)
        self.turns = turns

    @property
    def output_state_keys(self):
        return {"trail"}

    async def execute(self, state, runtime, config=None):
        try:
            await self.turns.take(self.name)
        finally:
            self.turns.leave()
        return {"trail": [self.name]}


def squashed(bound, asking, turns):
    """Three squashed branches; branch `asking` asks after its member has run."""
    def make():
        branches = [[Member(f"m{k}", turns), *([ask_step("q", resume_value_map="a", name="ask")] if k == asking else [])]
                    for k in range(3)]
        return parallel(branches, squash=True, name="par", max_concurrency=bound)

    return make, ["m0", "m1", "m2"], {"q": "yes"}, lambda result: (result["a"], names(result["trail"])) == (
        "yes", ["o", "m0", "m1", "m2", "z"])


def mapped(bound, asking, turns):
    """A map call per item, each asking its own question while it holds its permit."""
    async def ask(item):
        try:
            await turns.take(item["item"])
            answer = interrupt(f"q{item['item']}")
        finally:
            turns.leave()
        return item["item"], answer

    def make():
        return map_reduce("out", ask, reduce_func=list, input_map={"item": "items"}, name="mr", max_concurrency=bound)

    return make, [1, 2, 3], {"q1": "A1", "q2": "A2", "q3": "A3"}, lambda result: (
        result["out"], names(result["trail"])) == ([(1, "A1"), (2, "A2"), (3, "A3")], ["o", "z"])


CASES = [
    (squashed, 1, 0), (squashed, 1, 2), (squashed, 2, 0), (squashed, 2, 2),
    (mapped, 1, None), (mapped, 2, None),
]


@pytest.mark.parametrize("gathering, bound, asking", CASES,
                         ids=[f"{g.__name__}-bound{b}-ask{a}" for g, b, a in CASES])
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_a_question_under_a_bound_comes_back_and_its_resume_answers_the_right_member(
        gathering, bound, asking, reducer, sessions):
    turns = Turns()
    make, members, answers, finished = gathering(bound, asking, turns)

    def build(saver):
        return Pipeline([say("o"), make(), say("z")], state_type=STATE_TYPES[reducer], checkpointer=saver)

    asked, result = await asyncio.wait_for(
        run_answering(sessions, build, answers, {"trail": [], "items": [1, 2, 3]}), 20)
    assert asked == sorted(answers)
    assert finished(result), result
    # every try of the node gave each member its turn, in member order, within the bound
    assert turns.started == members * (len(asked) + 1)
    assert turns.most_running <= bound


async def finishing(outcome):
    if outcome == "error":
        raise ValueError("boom")
    if outcome == "interrupt":
        raise GraphInterrupt(())
    if outcome == "cancelled":
        raise asyncio.CancelledError()
    return outcome


def wrapped_by_parallel(outcome, semaphore):
    return ParallelStep("p", [])._wrap_with_semaphore(finishing(outcome), semaphore)


def wrapped_by_map(outcome, semaphore):
    step = MapReduceStep("mr", "out", lambda item: finishing(item["outcome"]), input_map={"outcome": "outcomes"})
    return step._apply_map({"outcome": outcome}, semaphore)


@pytest.mark.parametrize("outcome", ["done", "error", "interrupt", "cancelled"])
@pytest.mark.parametrize("wrap", [wrapped_by_parallel, wrapped_by_map], ids=["parallel", "map_reduce"])
@pytest.mark.parametrize("kind", [asyncio.Semaphore, asyncio.BoundedSemaphore])
async def test_a_permit_goes_back_however_its_member_ends(wrap, outcome, kind):
    semaphore = kind(1)
    try:
        assert await wrap(outcome, semaphore) == outcome == "done"
    except (ValueError, GraphInterrupt, asyncio.CancelledError) as error:
        assert outcome != "done", error
    assert not semaphore.locked()
    # a semaphore of the caller's own is not closed by a member's failure: the next one runs
    assert await asyncio.wait_for(wrap("done", semaphore), 1) == "done"
