"""`resume` refuses, writing nothing, when the thread holds nothing the pipeline can resume: a thread no run was
kept under, one whose run ended, and one that waits at a step the pipeline does not have, as an unnamed interrupt
step does once the same code runs in a new process over the same SQLite file. Named steps resume there. A refusal
is the caller's, wherever the question stands: no error handler, try-catch or pipeline fallback takes it for a
step's failure, and the pipeline that asked resumes the thread afterwards."""

import contextlib
import json
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from vorl_core import Component
from vorl_datastore import SQLiteDataStore

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import (
    EmptyStepErrorHandler,
    FallbackStepErrorHandler,
    KeepStepErrorHandler,
    if_else,
    interrupt,
    parallel,
    step,
    subgraph,
    transform,
    try_catch,
)

from support.reducer_trails import AddedState, names, say
from support.step_places import Fail, places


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


# ---- a refusal passes every handler --------------------------------------------------------------------------

def asking_inner():
    """Asks at an unnamed interrupt step, then writes the answer to the trail."""
    return Pipeline([say("i1"), interrupt("q?", resume_value_map="answer"),
                     transform(lambda data: [data["answer"]], output_state="trail", input_map={"answer": "answer"},
                               name="i2")],
                    state_type=AddedState, name="inner")


class Awaiting(Component):
    """Awaits the inner pipeline and returns its trail."""

    def __init__(self):
        super().__init__()
        self.inner = asking_inner()

    async def _run(self, word: str) -> list:
        return names((await self.inner.invoke({"trail": [word]}))["trail"])


# The steps whose question stands inside a pipeline: a nested one, and one a step awaits; with a step error handler
HANDLERS = {
    "no handler": None,
    "keep": KeepStepErrorHandler,
    "empty": lambda: EmptyStepErrorHandler("out"),
    "fallback": lambda: FallbackStepErrorHandler(lambda error, state, runtime, context: {"trail": ["fb"]}),
}
ASKERS = {
    "nested pipeline": lambda handler: subgraph(asking_inner(), name="asker", error_handler=handler),
    "awaited pipeline": lambda handler: step(Awaiting(), "trail", {"word": "word"}, name="asker",
                                             error_handler=handler),
}
SIBLING_RUNS = []


def sibling():
    return transform(lambda data: SIBLING_RUNS.append(1) or ["sib"], output_state="trail", name="sib")


REFUSAL_PLACES = {
    **places(AddedState, ["trail", "out"]),
    "try body catching ValueError": lambda asker: [try_catch(asker, fallback=say("caught"), catch=(ValueError,),
                                                             name="guarded")],
    "squashed beside a branch": lambda asker: [parallel([sibling(), asker], squash=True, name="fan")],
    "try fallback of a body that fails": lambda asker: [try_catch([Fail("failing")], fallback=[sibling(), asker],
                                                                  name="guarded")],
}
# how the failure of the asking step is taken: its error handler, or the pipeline's fallback
STRATEGIES = [*HANDLERS, "pipeline fallback"]
REFUSAL_CASES = [(asker, place, strategy) for asker in ASKERS for place in REFUSAL_PLACES for strategy in STRATEGIES]
# A pipeline awaited inside a nested pipeline is met only inside the nested run, which has stored its parent task's
# answers (the refused one among them) before it goes on: that write outlives the refusal.
KEPT_BEFORE_REFUSAL = pytest.mark.xfail(strict=True, reason="the nested step stores its task's answers before the "
                                                            "awaited pipeline inside it refuses")
MARKERS = {"caught", "fb", "pfb"}  # what a handler, a try-catch fallback or the pipeline's fallback writes


def refusal_thread(asker, place, strategy):
    return f"{asker}/{place}/{strategy}"


def refusal_pipeline(thread, saver):
    asker, place, strategy = thread.split("/")
    handler = HANDLERS.get(strategy)
    asking = ASKERS[asker](handler() if handler else None)
    fallback = {"fallback": say("pfb")} if strategy == "pipeline fallback" else {}
    return Pipeline([say("a"), *REFUSAL_PLACES[place](asking), say("b")], state_type=AddedState, checkpointer=saver,
                    **fallback)


@contextlib.asynccontextmanager
async def file_saver(kind, path):
    if kind == "sqlite":
        async with AsyncSqliteSaver.from_conn_string(str(path)) as saver:
            yield saver
    else:
        store = SQLiteDataStore(path)
        yield store
        store.close()


ASKING_WORKER = """
import asyncio, json, sys
sys.path[:0] = {tests!r}
from test_resume_refusals import REFUSAL_CASES, file_saver, names, refusal_pipeline, refusal_thread

async def main():
    async with file_saver({kind!r}, {path!r}) as saver:
        pipelines = {{}}
        for case in REFUSAL_CASES:
            thread = refusal_thread(*case)
            pipelines[thread] = refusal_pipeline(thread, saver)
            asked = await pipelines[thread].invoke({{"trail": [], "word": "w"}}, thread_id=thread)
            assert len(asked["__interrupt__"]) == 1, (thread, asked)
        print("asked", flush=True)
        for line in sys.stdin:  # a thread to resume with the pipeline that asked
            result = await pipelines[line.strip()].resume(line.strip(), "yes")
            print(json.dumps(names(result["trail"])), flush=True)

asyncio.run(main())
"""


class AskingWorker:
    """A process whose pipelines asked on every refusal thread, and that resumes one when told to."""

    def __init__(self, kind, path):
        here = Path(__file__)
        source = ASKING_WORKER.format(tests=[str(here.parent), str(here.parents[1])], kind=kind, path=str(path))
        self.process = subprocess.Popen([sys.executable, "-c", source], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        assert self.process.stdout.readline().strip() == "asked"

    def resume(self, thread):
        self.process.stdin.write(thread + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        assert self.process.wait(timeout=120) == 0


@pytest.fixture(scope="module", params=["sqlite", "data store"])
def asked(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("refusals") / "checkpoints.db"
    worker = AskingWorker(request.param, path)
    yield request.param, path, worker
    worker.close()


# The tables that hold what a saver keeps (a data store's lookup indexes, built on first query, are left out)
SAVED_TABLES = {"sqlite": ("checkpoints", "writes"), "data store": ("records", "record_fields")}


def all_rows(kind, path):
    with sqlite3.connect(path) as db:
        return {table: sorted(db.execute(f"SELECT * FROM {table}").fetchall(), key=repr)
                for table in SAVED_TABLES[kind]}


@pytest.mark.runs_long
@pytest.mark.parametrize(("asker", "place", "strategy"), [
    pytest.param(*case, marks=KEPT_BEFORE_REFUSAL if case[:2] == ("awaited pipeline", "nested pipeline") else ())
    for case in REFUSAL_CASES
])
async def test_a_refused_resume_reaches_the_caller_past_every_handler_and_leaves_the_thread_to_the_asker(
    asker, place, strategy, asked, caplog
):
    kind, path, worker = asked
    thread = refusal_thread(asker, place, strategy)
    before = all_rows(kind, path)
    SIBLING_RUNS.clear()
    async with file_saver(kind, path) as saver:
        with pytest.raises(PipelineValueError, match=r"waits at steps this pipeline does not have: "
                                                     r"\['Interrupt__\w{6}'\]\. Nothing was resumed\."):
            await refusal_pipeline(thread, saver).resume(thread, "yes")
    assert all_rows(kind, path) == before
    assert not [record for record in caplog.records
                if "does not have" in record.getMessage() + str(record.exc_info and record.exc_info[1])]
    if asker == "nested pipeline":  # known before the run starts: nothing runs
        assert SIBLING_RUNS == []

    trail = worker.resume(thread)
    assert "yes" in trail and trail[-1] == "b" and not MARKERS & set(trail)


# ---- a run stopped after a node's writes were saved is pending ----------------------------------------------

def killed_pipeline(saver):
    return Pipeline([say("a"), say("b"), interrupt("q?", resume_value_map="answer", name="ask"), say("c")],
                    state_type=AddedState, checkpointer=saver)


KILLED_WORKER = """
import asyncio, os, signal, sys
sys.path[:0] = {tests!r}
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from vorl_datastore import SQLiteDataStore
from vorl_pipeline.pipeline.checkpoint import DataStoreSaver
from test_resume_refusals import killed_pipeline

ARMED = []  # once armed, killed when the checkpoint after the node is put, once the node's writes are saved

def killing(saver_class):  # (a pipeline may use a copy of the saver it is given)
    class Killing(saver_class):
        async def aput_writes(self, config, writes, task_id, task_path=""):
            await super().aput_writes(config, writes, task_id, task_path)
            if ARMED and ("trail", [{word!r}]) in [tuple(write) for write in writes]:
                ARMED[0].set()

        async def aput(self, config, checkpoint, metadata, new_versions):
            if ARMED and checkpoint["channel_values"].get("trail", [])[-1:] == [{word!r}]:
                await ARMED[0].wait()
                os.kill(os.getpid(), signal.SIGKILL)
            return await super().aput(config, checkpoint, metadata, new_versions)
    return Killing

async def main():
    if {kind!r} == "sqlite":
        async with AsyncSqliteSaver.from_conn_string({path!r}) as plain:
            saver = killing(AsyncSqliteSaver)(plain.conn)
            await run(saver)
    else:
        await run(killing(DataStoreSaver)(SQLiteDataStore({path!r})))

async def run(saver):
    pipeline = killed_pipeline(saver)
    if {phase!r} == "first run":
        ARMED.append(asyncio.Event())
    await pipeline.invoke({{"trail": []}}, thread_id="t")
    ARMED[:] = [asyncio.Event()]
    await pipeline.resume("t", "yes")

asyncio.run(main())
"""

# (the phase in which the process is killed, the node whose writes were saved last)
KILL_POINTS = [("first run", "a"), ("first run", "b"), ("resume", "c")]


@pytest.mark.runs_long
@pytest.mark.parametrize("kind", ["sqlite", "data store"])
@pytest.mark.parametrize(("phase", "word"), KILL_POINTS)
async def test_a_run_killed_after_a_node_saved_its_writes_is_pending_and_resume_continues_it(
    kind, phase, word, tmp_path
):
    path = tmp_path / "checkpoints.db"
    here = Path(__file__)
    source = KILLED_WORKER.format(tests=[str(here.parent), str(here.parents[1])], kind=kind, path=str(path),
                                  phase=phase, word=word)
    killed = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=120)
    assert killed.returncode == -9, killed.stderr
    async with file_saver(kind, path) as saver:
        pipeline = killed_pipeline(saver)
        stopped = await pipeline.get_state("t")
        assert stopped.tasks and stopped.next == ()  # the stopped node's writes are saved: nothing left to run in it
        result = await pipeline.resume("t", None)
        if phase == "first run":
            assert [item.value for item in result["__interrupt__"]] == ["q?"]
            result = await pipeline.resume("t", "yes")
        assert names(result["trail"]) == ["a", "b", "c"] and result["answer"] == "yes"
        with pytest.raises(PipelineValueError, match="^Thread 't' has nothing pending to resume"):
            await pipeline.resume("t", None)
