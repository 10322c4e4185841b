"""What suspended native coroutine frames own is visible to the GC, as for Python coroutines."""

import asyncio
import contextlib
import gc
import logging
import subprocess
import sys
import textwrap
import warnings
import weakref
from typing import TypedDict

import pytest
from langgraph.graph import END, START, StateGraph

from vorl_pipeline import _native_testing as probe
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.pipeline_step import BasePipelineStep


class State(TypedDict, total=False):
    x: int


class Forever:
    """An awaitable that never completes."""

    def __await__(self):
        while True:
            yield


class Holder:
    """An object that can be made to reference the coroutine holding it."""


def holding_coroutine(where, holder):
    """A native coroutine suspended while holding `holder` as a parameter or as a Local."""
    if where == "parameter":
        return probe.return_on_close(Forever(), holder)
    made = [holder]
    keep = probe.keep_across_await if where == "local" else probe.keep_in_list_across_await
    return keep(made.pop, Forever())


@pytest.mark.parametrize(
    "where, started",
    [("parameter", True), ("parameter", False), ("local", True), ("local list", True)],
    ids=["suspended-parameter", "never-started-parameter", "suspended-local", "suspended-local-list"],
)
def test_cycle_through_a_frame_is_collected(where, started):
    holder = Holder()
    alive = weakref.ref(holder)
    coro = holding_coroutine(where, holder)
    if started:
        coro.send(None)
    holder.coro = coro
    del holder, coro
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # "never awaited"
        gc.collect()
    assert alive() is None


class Waiting(BasePipelineStep):
    """A step that waits for a future nobody completes, logging when its `finally` runs."""

    def __init__(self, name, started, log):
        super().__init__(name)
        self.started, self.log = started, log

    async def execute(self, state, runtime, config=None):
        self.started.set()
        try:
            await asyncio.get_running_loop().create_future()
        finally:
            self.log.append("finally")


def pipeline_run(started, log):
    return Pipeline([Waiting("wait", started, log)], state_type=State).invoke({"x": 1})


def langgraph_run(started, log):
    async def wait(state):
        started.set()
        try:
            await asyncio.get_running_loop().create_future()
        finally:
            log.append("finally")

    graph = StateGraph(State)
    graph.add_node("wait", wait)
    graph.add_edge(START, "wait")
    graph.add_edge("wait", END)
    return graph.compile().ainvoke({"x": 1})


@contextlib.contextmanager
def abandoned_task_reports(loop):
    """The loop's reports while abandoned runs are collected. Closing their frames also reports errors
    (context tokens reset outside their context, an ignored GeneratorExit): those are dropped, as a
    kept report would keep the frames it points to alive."""
    reports = []
    previous_handler, previous_hook = loop.get_exception_handler(), sys.unraisablehook
    loop.set_exception_handler(lambda loop, context: reports.append(context["message"]))
    sys.unraisablehook = lambda unraisable: None
    logging.disable(logging.CRITICAL)
    try:
        yield reports
    finally:
        logging.disable(logging.NOTSET)
        sys.unraisablehook = previous_hook
        loop.set_exception_handler(previous_handler)


@pytest.mark.parametrize("runs", [1, 300])
@pytest.mark.parametrize("make_run", [pipeline_run, langgraph_run], ids=["pipeline", "langgraph"])
async def test_abandoned_pending_runs_are_collected(make_run, runs):
    log, tasks = [], []
    with abandoned_task_reports(asyncio.get_running_loop()) as reports:
        for _ in range(runs):
            started = asyncio.Event()
            task = asyncio.create_task(make_run(started, log))
            await started.wait()
            tasks.append(weakref.ref(task))
            del task
        for _ in range(3):  # callbacks the last run scheduled still hold it
            await asyncio.sleep(0)
        gc.collect()
    assert [task for task in tasks if task() is not None] == []
    assert log == ["finally"] * runs
    assert reports.count("Task was destroyed but it is pending!") >= runs


EXIT_SCRIPT = textwrap.dedent(
    """
    import asyncio, sys
    from typing import TypedDict

    kind, path = sys.argv[1], sys.argv[2]
    out = open(path, "w")  # closed (and flushed) only when __main__ is freed
    out.write("written")
    started = asyncio.Event()

    async def wait_forever():
        started.set()
        await asyncio.get_running_loop().create_future()

    class State(TypedDict, total=False):
        x: int

    if kind == "pipeline":
        from vorl_pipeline.pipeline.pipeline import Pipeline
        from vorl_pipeline.steps.pipeline_step import BasePipelineStep

        class Waiting(BasePipelineStep):
            async def execute(self, state, runtime, config=None):
                await wait_forever()

        run = Pipeline([Waiting("wait")], state_type=State).invoke({"x": 1})
    else:
        from langgraph.graph import END, START, StateGraph

        async def wait(state):
            await wait_forever()

        graph = StateGraph(State)
        graph.add_node("wait", wait)
        graph.add_edge(START, "wait")
        graph.add_edge("wait", END)
        run = graph.compile().ainvoke({"x": 1})

    loop = asyncio.new_event_loop()
    task = loop.create_task(run)
    loop.run_until_complete(started.wait())
    """
)


@pytest.mark.parametrize("kind", ["pipeline", "langgraph"])
def test_run_pending_at_exit_lets_main_be_freed(kind, tmp_path):
    script = tmp_path / "script.py"
    script.write_text(EXIT_SCRIPT)
    out = tmp_path / "out.txt"
    subprocess.run([sys.executable, str(script), kind, str(out)], capture_output=True, check=True)
    assert out.read_text() == "written"


def await_chain(depth, bottom):
    chain = bottom
    for _ in range(depth):
        chain = probe.await_value(chain)
    return chain


async def test_deep_await_chains():
    assert await await_chain(3000, asyncio.sleep(0, "bottom")) == "bottom"
    chain = await_chain(100_000, asyncio.sleep(0, "bottom"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the frames below the limit never start
        with pytest.raises(RecursionError):
            await chain
        del chain
        gc.collect()


SMALL_STACK_SCRIPT = """
import asyncio, threading, warnings
from vorl_pipeline import _native_testing as probe

outcome = []

def run(depth):
    chain = asyncio.sleep(0, "bottom")
    for _ in range(depth):
        chain = probe.await_value(chain)
    try:
        outcome.append(asyncio.run(chain))
    except RecursionError:
        outcome.append("RecursionError")
    del chain  # the unstarted rest of the chain is freed from deep down the stack

warnings.simplefilter("ignore", RuntimeWarning)  # the frames below the limit never start
threading.stack_size(2 * 1024 * 1024)
for depth in (3000, 10_000, 100_000):
    thread = threading.Thread(target=run, args=(depth,))
    thread.start()
    thread.join()
print(outcome)
"""


# No Python twin: CPython's own coroutines crash on this stack too, when the failed chain is freed.
def test_deep_await_chain_on_a_small_thread_stack_raises_recursion_error():
    done = subprocess.run([sys.executable, "-c", SMALL_STACK_SCRIPT], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "['bottom', 'RecursionError', 'RecursionError']"


async def test_cancel_reaches_the_bottom_of_a_deep_chain():
    future = asyncio.get_running_loop().create_future()
    task = asyncio.create_task(await_chain(3000, future))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert future.cancelled()
