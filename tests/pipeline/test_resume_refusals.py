"""`resume` refuses, writing nothing, when the thread holds nothing the pipeline can resume: a thread no run was
kept under, one whose run ended, and one that waits at a step the pipeline does not have, as an unnamed interrupt
step does once the same code runs in a new process over the same SQLite file. Named steps resume there."""

import json
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import if_else, interrupt, subgraph

from support.reducer_trails import AddedState, names, say


def nested(steps, name):
    """A nested pipeline of `steps` that asks at its end."""
    return Pipeline([*steps, interrupt("q?", resume_value_map="answer", name=name)], state_type=AddedState)


# The question at each place, asked by an interrupt step named `name` (a generated name when None).
PLACES = {
    "top level": lambda name: [say("a"), interrupt("q?", resume_value_map="answer", name=name), say("b")],
    "if_else branch": lambda name: [
        say("a"),
        if_else(lambda data: True, [say("x"), interrupt("q?", resume_value_map="answer", name=name)], say("y"),
                name="choose"),
        say("b"),
    ],
    "nested pipeline": lambda name: [say("a"), subgraph(nested([say("x")], name), name="nest"), say("b")],
    "nested pipeline in an if_else branch": lambda name: [
        say("a"),
        if_else(lambda data: True, [subgraph(nested([say("x")], name), name="nest")], say("y"), name="choose"),
        say("b"),
    ],
    "pipeline nested twice": lambda name: [
        say("a"),
        subgraph(Pipeline([say("x"), subgraph(nested([say("y")], name), name="inner")], state_type=AddedState),
                 name="nest"),
        say("b"),
    ],
}
TRAILS = {"top level": ["a", "b"], "if_else branch": ["a", "x", "b"], "nested pipeline": ["a", "x", "b"],
          "nested pipeline in an if_else branch": ["a", "x", "b"], "pipeline nested twice": ["a", "x", "y", "b"]}

WORKER = """
import asyncio, sys
sys.path[:0] = {tests!r}
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from vorl_pipeline.pipeline.pipeline import Pipeline
from support.reducer_trails import AddedState
from test_resume_refusals import PLACES

async def main():
    async with AsyncSqliteSaver.from_conn_string({path!r}) as saver:
        pipeline = Pipeline(PLACES[{place!r}]({name!r}), state_type=AddedState, checkpointer=saver)
        result = await pipeline.invoke({{"trail": []}}, thread_id={thread!r})
        print(len(result["__interrupt__"]))

asyncio.run(main())
"""


def ask_in_new_process(path, place, name, thread):
    here = Path(__file__)
    source = WORKER.format(tests=[str(here.parent), str(here.parents[1])], path=str(path), place=place, name=name,
                           thread=thread)
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == 1


def saved_rows(path):
    with sqlite3.connect(path) as db:
        return [db.execute(f"SELECT * FROM {table} ORDER BY 1, 2, 3, 4").fetchall() for table in ("checkpoints", "writes")]


@pytest.mark.runs_long
@pytest.mark.parametrize("place", list(PLACES))
async def test_a_question_asked_in_another_process_is_resumed_only_by_a_step_of_its_name(
    place, tmp_path, caplog
):
    path = tmp_path / "checkpoints.db"
    ask_in_new_process(path, place, None, "t")
    before = saved_rows(path)
    async with AsyncSqliteSaver.from_conn_string(str(path)) as saver:
        pipeline = Pipeline(PLACES[place](None), state_type=AddedState, checkpointer=saver)
        with pytest.raises(PipelineValueError, match=r"^Thread 't' waits at steps this pipeline does not have: "
                                                     r"\['Interrupt__\w{6}'\]\. Nothing was resumed\."):
            await pipeline.resume("t", "yes")
    assert saved_rows(path) == before
    assert not [record for record in caplog.records if "Step error occurred" in record.getMessage()]

    ask_in_new_process(path, place, "ask", "named")
    async with AsyncSqliteSaver.from_conn_string(str(path)) as saver:
        pipeline = Pipeline(PLACES[place]("ask"), state_type=AddedState, checkpointer=saver)
        result = await pipeline.resume("named", "yes")
    assert names(result["trail"]) == TRAILS[place] and result["answer"] == "yes"


@pytest.mark.parametrize("value", ["yes", None])
async def test_a_thread_without_a_pending_run_is_refused_and_left_as_it_was(saver, value):
    pipeline = Pipeline(PLACES["if_else branch"]("ask"), state_type=AddedState, checkpointer=saver)
    await pipeline.invoke({"trail": []}, thread_id="t")
    await pipeline.resume("t", "yes")
    ended = await pipeline.get_state("t")
    for thread in ("t", "mistyped"):
        with pytest.raises(PipelineValueError, match=f"^Thread '{thread}' has nothing pending to resume"):
            await pipeline.resume(thread, value)
    assert (await pipeline.get_state("t")).config == ended.config
    assert (await pipeline.get_state("mistyped")).created_at is None
