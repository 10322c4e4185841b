"""A pipeline that code inside a step awaits (a component, a map-reduce mapper) and that stops at a question hands
the question to the running pipeline, as a nested graph does: the run stops with "__interrupt__", its resume
answers the inner question and both pipelines run on, after a restart in a new process too. A running pipeline
that keeps no checkpoints fails the step instead of dropping the question. The trail is a reducer key."""

import subprocess
import sys
from pathlib import Path

import pytest
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from vorl_core import Component

from vorl_pipeline.exceptions import PipelineRuntimeError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import if_else, interrupt, map_reduce, parallel, step, transform, try_catch

from support.reducer_trails import AddedState, MessageState, names, say, state_type  # noqa: F401 (a fixture)
from support.step_places import places


def inner_pipeline(state_type):
    """Asks inside an if_else branch, between two steps."""
    asking = if_else(lambda data: True, interrupt("inner?", resume_value_map="answer", name="ask"), say("no"),
                     name="choose")
    return Pipeline([say("i1"), asking, say("i2")], state_type=state_type, name="inner")


class Invoking(Component):
    """Awaits the inner pipeline and returns its trail with the answer it got."""

    def __init__(self, inner):
        super().__init__()
        self.inner = inner

    async def _run(self, word: str) -> list:
        result = await self.inner.invoke({"trail": [word]})
        return [*names(result["trail"]), result["answer"]]


def callers(state_type):
    inner = inner_pipeline(state_type)

    async def mapper(item):
        result = await inner.invoke({"trail": [f"m{item['item']}"]})
        return [*names(result["trail"]), result["answer"]]

    return {
        "component": (step(Invoking(inner), "trail", {"word": "word"}, name="call"),
                      ["w", "i1", "i2", "yes-1"]),
        "mapper": (map_reduce("out", mapper, input_map={"item": "items"}, name="call"),
                   []),
    }


MAPPED = [["m1", "i1", "i2", "yes-1"], ["m2", "i1", "i2", "yes-2"]]


def outer_pipeline(state_type, caller, place, saver):
    calling, _ = callers(state_type)[caller]
    placed = places(state_type, ["trail", "out"])[place](calling)
    return Pipeline([say("a"), *placed, say("b")], state_type=state_type, checkpointer=saver)


async def answer_all(pipeline, result, thread, answered=0):
    """Resumes while the run stops, answering the k-th question "yes-k" (`answered` were answered before); the
    questions asked."""
    asked = []
    while "__interrupt__" in result:
        asked += [item.value for item in result["__interrupt__"]]
        result = await pipeline.resume(thread, f"yes-{answered + len(asked)}")
    return result, asked


def check_finished(result, caller):
    if caller == "component":
        assert names(result["trail"]) == ["a", "w", "i1", "i2", "yes-1", "b"]
    else:
        assert names(result["trail"]) == ["a", "b"] and result["out"] == MAPPED


@pytest.mark.parametrize("place", ["alone", "branch", "try body", "squashed branch", "nested pipeline"])
@pytest.mark.parametrize("caller", ["component", "mapper"])
async def test_an_inner_question_stops_the_run_and_its_answer_runs_both_pipelines_on(
    caller, place, state_type, saver
):
    pipeline = outer_pipeline(state_type, caller, place, saver)
    first = await pipeline.invoke({"trail": [], "word": "w", "items": [1, 2]}, thread_id="t")
    assert names(first["trail"]) == ["a"]
    result, asked = await answer_all(pipeline, first, "t")
    assert asked == ["inner?"] * (1 if caller == "component" else 2)
    check_finished(result, caller)


class InvokingTwice(Component):
    """Awaits the inner pipeline twice, on tagged trails, and returns each first trail item with its answer."""

    def __init__(self, inner, tag):
        super().__init__()
        self.inner, self.tag = inner, tag

    async def _run(self, word: str) -> list:
        got = []
        for call in range(2):
            result = await self.inner.invoke({"trail": [f"{self.tag}{call}"]})
            got += [names(result["trail"])[0], result["answer"]]
        return got


def twice(tag, inner):
    return step(InvokingTwice(inner, tag), "trail", {"word": "word"}, name=f"call_{tag}")


# Several inner runs in one graph task: each keeps its own thread and question, asked in step order.
ONE_TASK = {
    "one component": lambda inner: [twice("x", inner)],
    "two squashed branches": lambda inner: [parallel([twice("x", inner), twice("y", inner)], squash=True, name="fan")],
    "a try body": lambda inner: [try_catch([twice("x", inner), twice("y", inner)], fallback=say("caught"), name="t")],
}


@pytest.mark.parametrize("place", list(ONE_TASK))
async def test_inner_runs_in_one_graph_task_ask_and_get_their_answers_one_by_one(place, state_type, saver):
    pipeline = Pipeline(ONE_TASK[place](inner_pipeline(state_type)), state_type=state_type, checkpointer=saver)
    result, asked = await answer_all(pipeline, await pipeline.invoke({"trail": [], "word": "w"}, thread_id="t"), "t")
    expected = ["x0", "yes-1", "x1", "yes-2"]
    if place != "one component":
        expected += ["y0", "yes-3", "y1", "yes-4"]
    assert names(result["trail"]) == expected and asked == ["inner?"] * (len(expected) // 2)


WORKER = """
import asyncio, sys
sys.path[:0] = {tests!r}
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from test_invoked_pipeline_questions import AddedState
from test_invoked_pipeline_questions import outer_pipeline

async def main():
    async with AsyncSqliteSaver.from_conn_string({path!r}) as saver:
        pipeline = outer_pipeline(AddedState, {caller!r}, "branch", saver)
        result = await pipeline.invoke({{"trail": [], "word": "w", "items": [1, 2]}}, thread_id="t")
        print([item.value for item in result["__interrupt__"]])

asyncio.run(main())
"""


@pytest.mark.parametrize("caller", ["component", "mapper"])
async def test_a_restart_in_a_new_process_keeps_the_inner_question(caller, tmp_path):
    path = tmp_path / "checkpoints.db"
    here = Path(__file__)
    source = WORKER.format(tests=[str(here.parent), str(here.parents[1])], path=str(path), caller=caller)
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "['inner?']"
    async with AsyncSqliteSaver.from_conn_string(str(path)) as saver:
        pipeline = outer_pipeline(AddedState, caller, "branch", saver)
        result = await pipeline.resume("t", "yes-1")
        result, _ = await answer_all(pipeline, result, "t", answered=1)
    check_finished(result, caller)


async def test_a_running_pipeline_without_checkpoints_fails_the_step_at_an_inner_question():
    pipeline = outer_pipeline(AddedState, "component", "alone", None)
    with pytest.raises(PipelineRuntimeError) as raised:
        await pipeline.invoke({"trail": [], "word": "w"})
    chain, error = [], raised.value
    while error is not None:
        chain.append(str(error))
        error = error.__cause__ or error.__context__
    assert any(text.startswith("Pipeline 'inner' stopped at a question inside a step of a running pipeline that keeps "
                               "no checkpoints") and "subgraph(...)" in text for text in chain)


async def test_a_caller_that_names_the_inner_thread_gets_the_question_and_answers_it(saver):
    inner = inner_pipeline(AddedState)
    inner.checkpointer = saver

    async def ask_and_answer(data):
        stopped = await inner.invoke({"trail": ["w"]}, thread_id="inner-thread")
        assert [item.value for item in stopped["__interrupt__"]] == ["inner?"]
        return names((await inner.resume("inner-thread", "mine"))["trail"])

    pipeline = Pipeline([say("a"), transform(ask_and_answer, output_state="trail", name="call")],
                        state_type=AddedState, checkpointer=saver)
    assert names((await pipeline.invoke({"trail": []}, thread_id="t"))["trail"]) == ["a", "w", "i1", "i2"]
