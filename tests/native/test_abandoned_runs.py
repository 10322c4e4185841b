"""A public coroutine dropped while it waits is collected with its `finally` run, as a Python coroutine
would be, and one still pending at interpreter exit lets `__main__` be freed."""

import asyncio
import contextlib
import gc
import logging
import operator
import subprocess
import sys
import textwrap
import traceback
import warnings
import weakref
from typing import Annotated, Any, TypedDict

import aiosqlite
import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from langgraph.graph.message import add_messages
from langgraph.runtime import Runtime
from opentelemetry.trace import StatusCode

from vorl_core import Component, EventEmitter
from vorl_datastore import InMemoryDataStore
from vorl_inference import component as inference_component
from vorl_inference.dm_invoker.dm_invoker import BaseDMInvoker
from vorl_inference.em_invoker import BaseEMInvoker
from vorl_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorl_inference.prompt_builder import PromptBuilder
from vorl_inference.request_processor import LMRequestProcessor
from vorl_inference.schema import OutputTransformerType
from vorl_pipeline.pipeline.checkpoint import DataStoreSaver
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.router import ClassifierRouter, DMRouter, LMBasedRouter, LMRouter, SemanticRouter
from vorl_pipeline.router import SimilarityBasedRouter
from vorl_pipeline.router.backend._mixin.batch_embedding_mixin import BatchEmbedConfig, BatchEmbeddingMixin
from vorl_pipeline.router.backend.base_adapter import BaseAdapter
from vorl_pipeline.steps.component_step import ComponentStep
from vorl_pipeline.steps.conditional_step import ConditionalStep
from vorl_pipeline.steps.goto_step import GoToStep
from vorl_pipeline.steps.guard_step import GuardStep
from vorl_pipeline.steps.log_step import LogStep
from vorl_pipeline.steps.map_reduce_step import MapReduceStep
from vorl_pipeline.steps.no_op_step import NoOpStep
from vorl_pipeline.steps.parallel_step import ParallelStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.state_operator_step import StateOperatorStep
from vorl_pipeline.steps.step_error_handler.fallback_step_error_handler import FallbackStepErrorHandler
from vorl_pipeline.steps.subgraph_step import SubgraphStep
from vorl_pipeline.steps.try_catch_step import TryCatchStep
from vorl_pipeline.steps.while_do_step import WhileDoStep


class State(TypedDict, total=False):
    x: Any
    out: Any
    messages: Annotated[list, add_messages]
    items: Annotated[list, operator.add]


class Suspension:
    """Awaited by the fakes: marks that the call got there, waits on a future nobody completes, and
    records that its `finally` ran."""

    def __init__(self):
        self.reached = asyncio.Event()
        self.finished = False

    async def wait(self, *args, **kwargs):
        self.reached.set()
        try:
            await asyncio.get_running_loop().create_future()
        finally:
            self.finished = True


class Waiting(BasePipelineStep):
    def __init__(self, name, suspension):
        super().__init__(name)
        self.suspension = suspension

    async def execute(self, state, runtime, config=None):
        await self.suspension.wait()


class WaitingComponent(Component):
    def __init__(self, suspension):
        self.suspension = suspension

    async def _run(self, **kwargs):
        await self.suspension.wait()


class WaitingLM(BaseLMInvoker):
    def __init__(self, suspension):
        super().__init__(model_id="waiting/lm", config={"output_transformer": OutputTransformerType.JSON})
        self.suspension = suspension

    async def _invoke(self, messages, **kwargs):
        await self.suspension.wait()


class WaitingDM(BaseDMInvoker):
    def __init__(self, suspension):
        self.suspension = suspension

    async def _invoke(self, state, questions, hyperparameters):
        await self.suspension.wait()


class WaitingEM(BaseEMInvoker):
    def __init__(self, suspension):
        self.suspension = suspension

    async def _invoke(self, contents):
        await self.suspension.wait()


class WaitingAdapter(BaseAdapter):
    def __init__(self, suspension):
        super().__init__()
        self.suspension = suspension

    async def route(self, source, **kwargs):
        await self.suspension.wait()


class WaitingStore(InMemoryDataStore):
    def __init__(self, suspension):
        super().__init__()
        self.suspension = suspension

    async def _run(self, operation, *args, **kwargs):
        await self.suspension.wait()


def direct(step, state=None):
    return lambda: step.execute({"x": 1, "items": [], **(state or {})}, Runtime())


# Each step class whose `execute` awaits something of the caller's (steps that await nothing of their
# own, such as the no-op, pause, terminator and interrupt steps, cannot be left suspended).
STEP_CALLS = {
    "component": lambda s: direct(ComponentStep("c", WaitingComponent(s), output_state="out")),
    "conditional": lambda s: direct(ConditionalStep("c", {"a": NoOpStep("a")}, condition=s.wait)),
    "conditional-concurrent": lambda s: direct(
        ConditionalStep("c", {"a": NoOpStep("a")}, condition=[s.wait, s.wait], evaluate_concurrently=True)
    ),
    "goto": lambda s: direct(GoToStep("g", s.wait)),
    "guard": lambda s: direct(GuardStep("g", s.wait, NoOpStep("ok"))),
    "log": lambda s: direct(LogStep("l", "hello", is_template=False), {"event_emitter": EventEmitter([s.wait])}),
    "map-reduce": lambda s: direct(MapReduceStep("m", "out", s.wait, input_map={"x": "x"}), {"x": [1, 2]}),
    "parallel": lambda s: direct(ParallelStep("p", [Waiting("w1", s), Waiting("w2", s)])),
    "state-operator": lambda s: direct(StateOperatorStep("o", ["x"], "out", s.wait)),
    "subgraph": lambda s: direct(SubgraphStep("sub", Pipeline([Waiting("inner", s)], state_type=State))),
    "try-catch": lambda s: direct(TryCatchStep("t", Waiting("body", s))),
    "while-do": lambda s: direct(WhileDoStep("loop", NoOpStep("body"), s.wait)),
}


def invoke(steps, checkpointer=None):
    pipeline = Pipeline(steps, state_type=State, checkpointer=checkpointer)
    return lambda: pipeline.invoke({"x": [1, 2], "items": ["start"], "messages": [("user", "hi")]})


# Pipeline.invoke around the fan-out steps, whose branches run as tasks of their own.
INVOKE_CALLS = {
    "invoke": lambda s: invoke([Waiting("w", s)]),
    "invoke-parallel": lambda s: invoke([ParallelStep("p", [Waiting("w1", s), [Waiting("w2", s), NoOpStep("n")]])]),
    "invoke-map-reduce": lambda s: invoke([MapReduceStep("m", "out", s.wait, input_map={"x": "x"})]),
    "invoke-conditional-concurrent": lambda s: invoke(
        [ConditionalStep("c", {"a": NoOpStep("a")}, condition=[s.wait, s.wait], evaluate_concurrently=True)]
    ),
    "invoke-subgraph-parallel": lambda s: invoke(
        [SubgraphStep("sub", Pipeline([ParallelStep("p", [Waiting("w1", s), Waiting("w2", s)])], state_type=State))]
    ),
    "invoke-try-catch-parallel": lambda s: invoke(
        [TryCatchStep("t", ParallelStep("p", [Waiting("w1", s), Waiting("w2", s)]))]
    ),
    "invoke-parallel-memory-saver": lambda s: invoke(
        [ParallelStep("p", [Waiting("w1", s), Waiting("w2", s)])], InMemorySaver()
    ),
}

ROUTES = {"a", "b"}

ROUTER_CALLS = {
    "lm-router": lambda s: LMRouter(WaitingLM(s), "a", ROUTES).route,
    "lm-based-router": lambda s: LMBasedRouter(
        LMRequestProcessor(WaitingLM(s), PromptBuilder(user_template="{text}")), "a", ROUTES
    ).route,
    "dm-router": lambda s: DMRouter(WaitingDM(s), {"a": "about a", "b": "about b"}, "a").route,
    "classifier-router": lambda s: ClassifierRouter(WaitingAdapter(s), "a", ROUTES).route,
    "semantic-router": lambda s: SemanticRouter(WaitingAdapter(s), "a", ROUTES).route,
    "similarity-router": lambda s: SimilarityBasedRouter(WaitingEM(s), {"a": ["x"], "b": ["y"]}, "a").route,
}


def routed(make_router):
    return lambda s: (lambda route: lambda: route("some text"))(make_router(s))


SAVER_CONFIG = {"configurable": {"thread_id": "t", "checkpoint_ns": ""}}


def saver_call(operation):
    def make(s):
        saver = DataStoreSaver(WaitingStore(s))
        calls = {
            "aget_tuple": lambda: saver.aget_tuple(SAVER_CONFIG),
            "aput": lambda: saver.aput(SAVER_CONFIG, {"id": "cp", "v": 1, "ts": "", "channel_values": {},
                                                      "channel_versions": {}, "versions_seen": {}}, {}, {}),
            "aput_writes": lambda: saver.aput_writes(
                {"configurable": {**SAVER_CONFIG["configurable"], "checkpoint_id": "cp"}}, [("x", 1)], "task"
            ),
            "alist": lambda: anext(saver.alist(SAVER_CONFIG)),
            "adelete_thread": lambda: saver.adelete_thread("t"),
        }
        return calls[operation]

    return make


OTHER_CALLS = {
    **{f"saver-{name}": saver_call(name) for name in ["aget_tuple", "aput", "aput_writes", "alist", "adelete_thread"]},
    "batch-embedding": lambda s: lambda: BatchEmbeddingMixin._embed_in_batches(
        ["a", "b", "c"], s.wait, BatchEmbedConfig(batch_size=2, max_concurrency=2)
    ),
    "batch-embedding-prepared": lambda s: lambda: BatchEmbeddingMixin._embed_in_batches(
        ["a", "b", "c"], lambda items: items, BatchEmbedConfig(batch_size=2, prepare_fn=s.wait, max_concurrency=1)
    ),
}

CALLS = {**STEP_CALLS, **INVOKE_CALLS, **{name: routed(make) for name, make in ROUTER_CALLS.items()}, **OTHER_CALLS}


async def written(saver):
    """Returns once the saver's lock has stayed free for a few turns of the loop: a write still running would
    keep the run it serves alive."""
    lock = getattr(saver, "lock", None)
    free_turns = 0
    while lock is not None and free_turns < 5:
        free_turns = 0 if lock.locked() else free_turns + 1
        await asyncio.sleep(0)


@contextlib.contextmanager
def collection_reports(loop):
    """What collecting dropped calls reports, as text (a kept report would keep the frames it points to)."""
    reports = []

    class Recorder(logging.Handler):
        def emit(self, record):
            reports.append(self.format(record))

    recorder = Recorder()
    root = logging.getLogger()
    previous_handler, previous_hook = loop.get_exception_handler(), sys.unraisablehook
    loop.set_exception_handler(lambda loop, context: reports.append(context["message"]))
    sys.unraisablehook = lambda unraisable: reports.append(
        "".join(traceback.format_exception_only(unraisable.exc_type, unraisable.exc_value))
    )
    root.addHandler(recorder)
    try:
        yield reports
    finally:
        root.removeHandler(recorder)
        sys.unraisablehook = previous_hook
        loop.set_exception_handler(previous_handler)


@contextlib.contextmanager
def reordering_collections():
    """Young collections every few allocations while the block runs, then every generation frozen and thawed
    (the youngest first): the objects a run made last come before those it made first in the collector's
    lists, the order its finalizers then run in."""
    thresholds = gc.get_threshold()
    gc.set_threshold(7, 3, 1_000_000)
    try:
        yield
    finally:
        gc.set_threshold(*thresholds)
        gc.freeze()
        gc.unfreeze()


async def abandon(make_call, saver=None, reordered=False):
    """Starts the call as a task, drops it once it waits (and `saver` has written what the run handed it),
    collects; (task still alive, finally ran, reports). `reordered`: the run's objects reach the collector
    in the order `reordering_collections` leaves them."""
    suspension = Suspension()
    call = make_call(suspension)
    with collection_reports(asyncio.get_running_loop()) as reports:
        with reordering_collections() if reordered else contextlib.nullcontext():
            task = asyncio.ensure_future(call())
            await asyncio.wait_for(suspension.reached.wait(), 5)
        await written(saver)
        alive = weakref.ref(task)
        del task, call
        for _ in range(3):  # callbacks scheduled by the last step still hold the task
            await asyncio.sleep(0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            gc.collect()
    return alive() is not None, suspension.finished, reports


@pytest.mark.parametrize("reordered", [False, True], ids=["as made", "reordered"])
@pytest.mark.parametrize("name", list(CALLS))
async def test_a_dropped_waiting_call_is_collected_with_its_finally_run(name, reordered, monkeypatch):
    # The inference library traces each model call with OpenTelemetry's own with-statement, which logs a
    # failed detach when the collector closes it outside its context: leave that span out of the routers.
    monkeypatch.setattr(inference_component, "_model_call_span", lambda *names: contextlib.nullcontext())
    alive, finished, reports = await abandon(CALLS[name], reordered=reordered)
    assert not alive
    assert finished
    assert not [report for report in reports if "different Context" in report]


async def test_a_dropped_run_on_a_sqlite_checkpointer_is_collected(tmp_path):
    async with aiosqlite.connect(tmp_path / "checkpoints.db") as connection:
        saver = AsyncSqliteSaver(connection)
        alive, finished, reports = await abandon(
            lambda s: invoke([ParallelStep("p", [Waiting("w1", s), Waiting("w2", s)])], saver)
        )
    assert (alive, finished) == (False, True)
    assert not [report for report in reports if "different Context" in report]


class Recovering(BasePipelineStep):
    """A try-catch fallback that records that it ran."""

    def __init__(self, name, recoveries):
        super().__init__(name)
        self.recoveries = recoveries

    async def execute(self, state, runtime, config=None):
        self.recoveries.append(self.name)


def recording_handler(recoveries):
    return FallbackStepErrorHandler(lambda error, state, runtime, context: recoveries.append("handler") or {})


def expanded(s, **kwargs):
    return ParallelStep("p", [Waiting("w1", s), Waiting("w2", s)], squash=False, **kwargs)


def nested(step):
    return Pipeline([step], state_type=State)


# Runs whose graph run cannot finish closing at once (an expanded parallel step's branches are tasks of their
# own), nested or at the top level, each with recovery code around the place the closing reaches.
RECOVERING_RUNS = {
    "nested parallel": lambda s, kept: [
        SubgraphStep("sub", nested(expanded(s)), error_handler=recording_handler(kept))
    ],
    "nested try-catch over a parallel": lambda s, kept: [
        SubgraphStep("sub", nested(TryCatchStep("t", expanded(s), fallback=Recovering("fallback", kept))),
                     error_handler=recording_handler(kept))
    ],
    "try-catch over a nested parallel": lambda s, kept: [
        TryCatchStep("t", SubgraphStep("sub", nested(expanded(s))), fallback=Recovering("fallback", kept),
                     error_handler=recording_handler(kept))
    ],
    "top-level parallel": lambda s, kept: [expanded(s, error_handler=recording_handler(kept))],
}


@pytest.mark.parametrize("name", list(RECOVERING_RUNS))
async def test_closing_a_dropped_run_runs_no_recovery_code(name, saver, span_exporter):
    spans = span_exporter.get_finished_spans
    recoveries = []
    alive, finished, reports = await abandon(lambda s: invoke(RECOVERING_RUNS[name](s, recoveries), saver), saver)
    assert (alive, finished) == (False, True)
    assert recoveries == []
    assert not [report for report in reports if "Step error occurred" in report or "PipelineRuntimeError" in report]
    assert [span.name for span in spans() if span.status.status_code is StatusCode.ERROR] == []


EXIT_SCRIPT = textwrap.dedent(
    """
    import asyncio, sys
    from typing import TypedDict

    from vorl_pipeline.pipeline.pipeline import Pipeline
    from vorl_pipeline.steps.parallel_step import ParallelStep
    from vorl_pipeline.steps.pipeline_step import BasePipelineStep

    out = open(sys.argv[1], "w")  # closed (and flushed) only when __main__ is freed
    out.write("written")
    reached = asyncio.Event()

    class State(TypedDict, total=False):
        x: int

    class Waiting(BasePipelineStep):
        async def execute(self, state, runtime, config=None):
            reached.set()
            await asyncio.get_running_loop().create_future()

    run = Pipeline([ParallelStep("p", [Waiting("a"), Waiting("b")])], state_type=State).invoke({"x": 1})
    loop = asyncio.new_event_loop()
    task = loop.create_task(run)
    loop.run_until_complete(reached.wait())
    """
)


def test_a_parallel_run_pending_at_exit_lets_main_be_freed(tmp_path):
    script = tmp_path / "script.py"
    script.write_text(EXIT_SCRIPT)
    out = tmp_path / "out.txt"
    subprocess.run([sys.executable, str(script), str(out)], capture_output=True, check=True, timeout=120)
    assert out.read_text() == "written"
