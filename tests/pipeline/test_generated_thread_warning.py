"""A run that pauses at a question under a thread id made for it names that id in a warning, so that resume can
answer the question."""

import contextlib
import logging
import re
import uuid

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from vorl_datastore import InMemoryDataStore

from execution_support import FuncStep
from support.reducer_trails import names, say, state_type  # noqa: F401 (a fixture)
from support.step_places import places
from vorl_pipeline.exceptions import PipelineRuntimeError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import interrupt

PAUSED = re.compile(r"^Pipeline '(?P<pipeline>[^']*)' paused at a question under the thread id '(?P<id>[^']*)', which "
                    r"was made for this run because none was given\. Answer it with resume\('(?P=id)', value\), and "
                    r"pass thread_id to invoke to choose the id yourself\.$")


def paused_warnings(caplog):
    return [PAUSED.match(record.getMessage()) for record in caplog.records
            if record.levelno == logging.WARNING and PAUSED.match(record.getMessage())]


@contextlib.asynccontextmanager
async def opened_saver(kind, tmp_path):
    if kind == "AsyncSqliteSaver":
        async with AsyncSqliteSaver.from_conn_string(str(tmp_path / "checkpoints.db")) as saver:
            yield saver
    else:
        makers = {"made for the pipeline": lambda: None, "InMemorySaver": InMemorySaver,
                  "DataStoreSaver": InMemoryDataStore}
        yield makers[kind]()


SAVERS = ["made for the pipeline", "InMemorySaver", "AsyncSqliteSaver", "DataStoreSaver"]
PLACES = list(places(dict, ["trail"]))


@pytest.mark.parametrize("kind", SAVERS)
@pytest.mark.parametrize("place", PLACES)
async def test_the_warning_names_the_id_that_resume_answers(caplog, tmp_path, state_type, place, kind):
    caplog.set_level(logging.WARNING)
    async with opened_saver(kind, tmp_path) as saver:
        placed = places(state_type, ["trail"])[place](interrupt("Go on?", name="ask"))
        pipeline = Pipeline([say("before"), *placed, say("after")], state_type=state_type, checkpointer=saver,
                            name="approval")
        paused = await pipeline.invoke({"trail": []})
        assert [question.value for question in paused["__interrupt__"]] == ["Go on?"]
        (warning,) = paused_warnings(caplog)
        assert warning["pipeline"] == "approval" and uuid.UUID(warning["id"])
        caplog.clear()
        finished = await pipeline.resume(warning["id"], "yes")
        assert names(finished["trail"])[-1] == "after" and "__interrupt__" not in finished
        assert not paused_warnings(caplog)


CALLER_NAMED = {
    "thread_id": {"thread_id": "mine"},
    "run configuration": {"config": {"thread_id": "mine"}},
    "run configuration's configurable": {"config": {"configurable": {"thread_id": "mine"}}},
}


@pytest.mark.parametrize("named", CALLER_NAMED.values(), ids=CALLER_NAMED.keys())
async def test_no_warning_when_the_caller_named_the_thread(caplog, named):
    caplog.set_level(logging.WARNING)
    pipeline = Pipeline([interrupt("Go on?", name="ask")], name="approval")
    assert "__interrupt__" in await pipeline.invoke({}, **named)
    assert not paused_warnings(caplog)


async def test_no_warning_when_the_run_finishes(caplog, state_type):
    caplog.set_level(logging.WARNING)
    assert names((await Pipeline([say("only")], state_type=state_type).invoke({"trail": []}))["trail"]) == ["only"]
    assert not paused_warnings(caplog)


@pytest.mark.parametrize("outer_saver", [InMemorySaver, lambda: None], ids=["checkpointed", "no checkpoints"])
async def test_a_pipeline_a_step_awaits_hands_its_question_on_and_only_the_running_pipeline_warns(caplog,
                                                                                                   outer_saver):
    caplog.set_level(logging.WARNING)
    inner = Pipeline([interrupt("Inner question?", name="ask")], name="inner")

    async def ask_inner(state, runtime, config):
        await inner.invoke({})

    outer = Pipeline([FuncStep("call", ask_inner)], name="outer", checkpointer=outer_saver())
    if outer.checkpointer is None:
        with pytest.raises(PipelineRuntimeError) as info:
            await outer.invoke({})
        error, messages = info.value, []
        while error is not None:
            messages.append(str(error))
            error = error.__cause__
        assert any(message.startswith("Pipeline 'inner' stopped at a question inside a step") for message in messages)
        assert not paused_warnings(caplog)
        return
    paused = await outer.invoke({})
    assert [question.value for question in paused["__interrupt__"]] == ["Inner question?"]
    (warning,) = paused_warnings(caplog)
    assert warning["pipeline"] == "outer"
    assert await outer.resume(warning["id"], "yes") == {}
