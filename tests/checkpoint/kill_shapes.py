"""Pipelines that await or nest an asking pipeline, a process that SIGKILLs itself at a named point of their run, and
the driver that runs a thread to its end across such kills, each recovery in a new process.

Kill points: "<step>" is inside the step's code, once the saver has stored all that came before; "<node> saved" is
the moment the checkpoint after a node is to be put, its writes stored (the window where a run's records end in
writes beside a checkpoint); "returned" is in the awaiting code, just after the inner pipeline's invoke returns. A
point names its first pass in a driver's call, "<point>@<n>" its n-th. The process dies there when the variable
KILL_AT names it, and notes each pass in the file KILL_LOG names, if any.

The k-th answer a thread is sent is "<thread>-ans-<k>". The driver notes in a ledger file what it sent and saw, so that
a recovery knows the answer in flight when its process died: it sends that again while a question is pending and no
record holds the answer, and otherwise continues the run.

`serve()` answers runs of cases on its stdin: it imports everything once and forks a new process for each run of a
thread (the doomed one, then its recovery), so that a case costs no interpreter start."""

import asyncio
import collections
import contextlib
import copy
import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import traceback
from pathlib import Path

from langgraph.checkpoint.base import BaseCheckpointSaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from vorl_core import Component

from vorl_datastore import SQLiteDataStore
from vorl_pipeline.pipeline.checkpoint import DataStoreSaver
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import if_else, interrupt, map_reduce, step, subgraph, transform, try_catch
from vorl_pipeline.steps.pipeline_step import BasePipelineStep

HERE = Path(__file__).resolve().parent
sys.path[:0] = [path for path in (str(HERE.parent), str(HERE)) if path not in sys.path]

from support.reducer_trails import AddedState, MessageState, names  # noqa: E402

SHAPES = ("component", "component in fallback", "mapper", "subgraph")
SAVERS = ("sqlite", "datastore")
STATE_TYPES = {"operator.add": AddedState, "add_messages": MessageState}  # how the trail is folded
CONTROL_CHANNELS = {"__error__", "__interrupt__", "__resume__", "__error_source_node__"}

PASSES = collections.Counter()  # the passes at each kill point in the driver's current call
SAVERS_IN_USE = []  # the killing savers of this process


def passing(point):
    """Notes a pass at `point` in the driver's current call; whether KILL_AT names this pass."""
    PASSES[point] += 1
    passed = f"{point}@{PASSES[point]}"
    if os.environ.get("KILL_LOG"):
        with open(os.environ["KILL_LOG"], "a") as log:
            log.write(f"{os.environ.get('KILL_CALL')}\t{passed}\n")
    return os.environ.get("KILL_AT", "") in (passed, point if PASSES[point] == 1 else passed)


async def kill_point(point):
    """Dies here when KILL_AT names this pass of `point`, once what the savers were storing is stored, so that what
    the records hold is the same in every run."""
    if not passing(point):
        return
    idle = 0
    while idle < 3:
        await asyncio.sleep(0.01)
        idle = idle + 1 if not any(saver.busy for saver in SAVERS_IN_USE) else 0
    os.kill(os.getpid(), signal.SIGKILL)


class KillingSaver(BaseCheckpointSaver):
    """A saver's asynchronous interface, with the "<node> saved" kill points: the checkpoint put after a node's writes
    is where the process dies, once the writes are stored."""

    def __init__(self, saver):
        super().__init__(serde=saver.serde)
        self.saver, self.busy, self.after = saver, 0, set()
        SAVERS_IN_USE.append(self)

    async def _through(self, call):
        self.busy += 1
        try:
            return await call
        finally:
            self.busy -= 1

    async def aget_tuple(self, config):
        return await self._through(self.saver.aget_tuple(config))

    def alist(self, config, *, filter=None, before=None, limit=None):
        return self.saver.alist(config, filter=filter, before=before, limit=limit)

    async def aput(self, config, checkpoint, metadata, new_versions):
        namespace = config["configurable"].get("checkpoint_ns", "")
        if namespace in self.after:
            self.after.discard(namespace)
            while self.busy:
                await asyncio.sleep(0.005)
            os.kill(os.getpid(), signal.SIGKILL)
        return await self._through(self.saver.aput(config, checkpoint, metadata, new_versions))

    async def aput_writes(self, config, writes, task_id, task_path=""):
        if any(channel not in CONTROL_CHANNELS for channel, _ in writes) and passing(
            f"{task_path.rsplit(', ', 1)[-1]} saved"
        ):
            self.after.add(config["configurable"].get("checkpoint_ns", ""))
        return await self._through(self.saver.aput_writes(config, writes, task_id, task_path))

    async def adelete_thread(self, thread_id):
        return await self.saver.adelete_thread(thread_id)

    def get_next_version(self, current, channel):
        return self.saver.get_next_version(current, channel)


def work(word, pause=0.0):
    """Appends `word` to the trail. `pause` seconds of work come first, so that a kill at a random time falls inside
    the step as often as between steps."""

    async def run(data):
        if pause:
            await asyncio.sleep(pause)
        await kill_point(word)
        return [word]

    return transform(run, output_state="trail", name=word)


class Failing(BasePipelineStep):
    """Fails each time it runs: a try-catch body that hands over to the fallback."""

    @property
    def output_state_keys(self):
        return set()

    async def execute(self, state, runtime, config=None):
        await kill_point(self.name)
        raise ValueError("failed")


def inner_pipeline(state_type):
    asking = if_else(lambda data: True, interrupt("inner?", resume_value_map="answer", name="ask"), work("no"),
                     name="choose")
    return Pipeline([work("i1"), work("isl", 0.005), asking, work("i2")], state_type=state_type, name="inner")


class Awaiting(Component):
    """Awaits the inner pipeline and returns its trail with the answer it got."""

    def __init__(self, inner):
        super().__init__()
        self.inner = inner

    async def _run(self, word: str) -> list:
        result = await self.inner.invoke({"trail": [word]})
        await kill_point("returned")
        return [*names(result["trail"]), result["answer"]]


def calling_step(shape, inner):
    if shape == "component":
        return step(Awaiting(inner), "trail", {"word": "word"}, name="call")
    if shape == "component in fallback":
        return try_catch(Failing("failing"), fallback=step(Awaiting(inner), "trail", {"word": "word"}, name="call"),
                         name="guarded")
    if shape == "subgraph":
        return subgraph(inner, output_state_map={"trail": "trail", "answer": "answer"}, name="nest")

    async def mapper(item):
        result = await inner.invoke({"trail": [f"m{item['item']}"]})
        await kill_point("returned")
        return [*names(result["trail"]), result["answer"]]

    return map_reduce("out", mapper, input_map={"item": "items"}, name="mr")


def outer_pipeline(shape, saver, state_type=AddedState):
    return Pipeline([work("a"), calling_step(shape, inner_pipeline(state_type)), work("b")], state_type=state_type,
                    checkpointer=saver)


def first_input(thread):
    return {"trail": [], "word": f"w-{thread}", "items": [1, 2]}


@contextlib.asynccontextmanager
async def opened(kind, path):
    """The saver of `kind` over the SQLite file `path`, with its kill points."""
    if kind == "sqlite":
        async with AsyncSqliteSaver.from_conn_string(str(path)) as saver:
            yield KillingSaver(saver)
    else:
        store = SQLiteDataStore(path)
        try:
            yield KillingSaver(DataStoreSaver(store))
        finally:
            store.close()


def answer(thread, index):
    return f"{thread}-ans-{index}"


def stored(path, text):
    """Whether a record in the SQLite file `path` holds `text`: what a saver wrote, in the forms its encoding keeps of
    a string (UTF-8 in msgpack, or that in hexadecimal in a JSON record)."""
    if not Path(path).exists():
        return False
    forms = (text.encode(), text.encode().hex().encode())
    with contextlib.closing(sqlite3.connect(path)) as connection:
        for (table,) in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall():
            for row in connection.execute(f'SELECT * FROM "{table}"'):
                for value in row:
                    if isinstance(value, str):
                        value = value.encode()
                    if isinstance(value, bytes) and any(form in value for form in forms):
                        return True
    return False


class Ledger:
    """What the driver sent a thread and saw of it, kept in a JSON file so that it outlives a killed process: the
    answers sent, the one in flight (sent, its run not back yet), the questions seen, whether one waits for its
    answer, whether the run ended."""

    FIELDS = {"sent": [], "in_flight": None, "questions": 0, "waiting": False, "done": False}

    def __init__(self, path):
        self.path = Path(path)
        kept = json.loads(self.path.read_text()) if self.path.exists() else {}
        for field, default in self.FIELDS.items():
            setattr(self, field, kept.get(field, copy.copy(default)))

    def save(self):
        """Writes the ledger whole or not at all, whenever the process dies."""
        written = self.path.with_suffix(".new")
        written.write_text(json.dumps({field: getattr(self, field) for field in self.FIELDS}))
        os.replace(written, self.path)


async def advance(pipeline, thread, ledger, db_path, resend=False):
    """One call of the driver on `thread`: its first run, the next answer to the question it waits at, or, after a
    kill, its recovery: the answer in flight sent again while a question is pending and no record holds the answer
    (or always, with `resend`, as an operator who retries does), else the run continued. Returns the call's result,
    noted in the ledger."""
    if ledger.waiting:
        reply = answer(thread, len(ledger.sent))
        ledger.sent.append(reply)
        ledger.in_flight, ledger.waiting = reply, False
        ledger.save()
        result = await pipeline.resume(thread, reply)
    else:
        snapshot = await pipeline.get_state(thread)
        in_flight = ledger.in_flight
        if snapshot.created_at is None:
            result = await pipeline.invoke(first_input(thread), thread_id=thread)
        elif in_flight is not None and snapshot.interrupts and (resend or not stored(db_path, in_flight)):
            result = await pipeline.resume(thread, in_flight)
        else:
            result = await pipeline.invoke(None, thread_id=thread)
    ledger.in_flight = None
    if "__interrupt__" in result:
        ledger.questions += 1
        ledger.waiting = True
    else:
        ledger.done = True
    ledger.save()
    return result


def outcome(result):
    """The final state as JSON keeps it."""
    return {key: names(value) if key == "trail" else value for key, value in result.items()}


async def run_threads(shape, kind, folder, threads, calls=None, kill_at=None, resend=False, state="operator.add"):
    """Drives `threads` of `shape` at once on the saver `kind` over `folder`/db, its trail folded as `state` says
    (STATE_TYPES), each with its ledger there: `calls`
    calls of the driver each (to the end when None), KILL_AT set to `kill_at` before the last one. By thread, the
    final state (None before the end) and the questions seen, or the error its run raised, or that it had ended
    before. Kill points count their passes in the process: KILL_AT is for a single thread."""
    db_path = Path(folder) / "db"
    async with opened(kind, db_path) as saver:
        pipeline = outer_pipeline(shape, saver, STATE_TYPES[state])

        async def drive(thread):
            ledger = Ledger(Path(folder) / f"{thread}.ledger")
            if ledger.done:
                return {"ended before": True}
            made, result = 0, None
            try:
                while not ledger.done and (calls is None or made < calls):
                    if kill_at is not None and made == calls - 1:
                        os.environ["KILL_AT"] = kill_at
                    os.environ["KILL_CALL"] = str(made)
                    PASSES.clear()
                    result = await advance(pipeline, thread, ledger, db_path, resend)
                    made += 1
            except Exception as error:  # the outcome of this thread, beside the others
                return {"error": f"{type(error).__name__}: {error}", "chain": error_chain(error)}
            return {"result": outcome(result) if ledger.done else None, "questions": ledger.questions}

        done = await asyncio.gather(*(drive(thread) for thread in threads))
        return dict(zip(threads, done))


def error_chain(error):
    """The texts of `error` and of what it was raised from or during, outermost first."""
    chain = []
    while error is not None and len(chain) < 8:
        chain.append(f"{type(error).__name__}: {error}")
        error = error.__cause__ or error.__context__
    return chain


def forked(task, output):
    """Runs `task()` in a new process forked from this one, which writes its JSON to `output`; the exit status."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            Path(output).write_text(json.dumps(task()))
        except BaseException:
            traceback.print_exc()
            code = 1
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return status


def kill_after(delay):
    """Kills this process `delay` seconds from now, wherever it is then."""
    timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGKILL))
    timer.daemon = True
    timer.start()


def run_case(case):
    """One case in new processes: `threads` (default ["t0"]) of `shape` on `kind` in `folder` (folding the trail as
    `state` says, operator.add by default), first `calls` calls of
    the driver with KILL_AT set to `kill_at` for the last one, or calls to the end killed after `kill_after` seconds,
    then the recovery to the end; each kill point passed is noted in the file `log` names, if any. Whether the doomed run was
killed (when it was not, its outcome by thread and how long it ran), and the recovery's outcome by thread."""
    folder, threads = case["folder"], case.get("threads", ["t0"])
    output = Path(folder) / "run.json"
    os.environ.pop("KILL_LOG", None)
    if case.get("log"):
        os.environ["KILL_LOG"] = case["log"]
    reply = {}
    if case.get("calls") or case.get("kill_after") is not None:
        def doomed():
            if case.get("kill_after") is not None:
                kill_after(case["kill_after"])
            started = time.perf_counter()
            outcomes = asyncio.run(run_threads(case["shape"], case["kind"], folder, threads, case.get("calls"),
                                               case.get("kill_at"), state=case.get("state", "operator.add")))
            return {"outcomes": outcomes, "seconds": time.perf_counter() - started}

        status = forked(doomed, output)
        reply["killed"] = os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
        reply["doomed"] = json.loads(output.read_text()) if output.exists() and not reply["killed"] else None
        output.unlink(missing_ok=True)
    status = forked(lambda: asyncio.run(run_threads(case["shape"], case["kind"], folder, threads,
                                                    resend=case.get("resend", False),
                                                    state=case.get("state", "operator.add"))), output)
    reply["recovered"] = json.loads(output.read_text()) if status == 0 else {"status": status}
    return reply


def serve():
    """Reads one case a line on stdin (JSON, see run_case) and answers each with one JSON line."""
    for line in sys.stdin:
        print(json.dumps(run_case(json.loads(line))), flush=True)


class Server:
    """A serving process and its calls."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, str(Path(__file__).resolve())], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def run(self, **case):
        """The reply to `case` (see run_case)."""
        self.process.stdin.write(json.dumps(case) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the kill server died")
        return json.loads(line)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


if __name__ == "__main__":
    serve()
