"""Step error handlers: what each strategy logs, returns or raises, alone and inside a step's node."""

import asyncio
import logging

import pytest
from langgraph.errors import GraphInterrupt, NodeCancelledError
from vorl_core.exceptions import DebugInfo
from vorl_inference.exceptions import BaseInvokerError

from vorl_pipeline.exceptions import (
    PipelineNotImplementedError,
    PipelineRuntimeError,
    PipelineValueError,
    RouterProviderError,
)
from vorl_pipeline.steps.step_error_handler import (
    EmptyStepErrorHandler,
    FallbackStepErrorHandler,
    KeepStepErrorHandler,
    RaiseStepErrorHandler,
)
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from vorl_pipeline.utils.error_handling import ErrorContext

from step_fixtures import AddOne, Failing, run_steps

STATE = {"count": 1}


def context_for(error):
    return ErrorContext(exception=error, step_name="retrieve", step_type="ComponentStep", state=STATE)


CONTEXT_TEXT = str(context_for(ValueError()))


def call_handle(handler, error):
    return handler.handle(error, STATE, None, context_for(error))


def records_of(caplog, logger_name):
    return [r for r in caplog.records if r.name == logger_name]


def test_package_exports_the_four_strategies():
    import vorl_pipeline.steps.step_error_handler as package

    assert package.__all__ == [
        "EmptyStepErrorHandler",
        "FallbackStepErrorHandler",
        "KeepStepErrorHandler",
        "RaiseStepErrorHandler",
    ]
    assert not hasattr(package, "BaseStepErrorHandler")


@pytest.mark.parametrize(
    ("make_error", "args_after"),
    [
        (lambda: PipelineValueError("bad value"), ("bad value",)),
        (lambda: RouterProviderError("provider down"), ("provider down",)),
        (lambda: TimeoutError("slow"), (f"{CONTEXT_TEXT} slow",)),
        (lambda: TimeoutError(), (CONTEXT_TEXT,)),
        (lambda: TimeoutError(f"{CONTEXT_TEXT} slow"), (f"{CONTEXT_TEXT} slow",)),
        (lambda: BaseInvokerError("model down"), (f"{CONTEXT_TEXT} model down",)),
    ],
    ids=["coded", "coded-runtime-base", "timeout", "timeout-no-args", "already-prefixed", "invoker"],
)
def test_raise_strategy_reraises_the_same_error(caplog, make_error, args_after):
    error = make_error()
    with pytest.raises(type(error)) as raised:
        call_handle(RaiseStepErrorHandler(), error)
    assert raised.value is error
    assert error.args == args_after
    assert str(error) == args_after[0]
    assert error.__cause__ is None
    [record] = records_of(caplog, "RaiseStepErrorHandler")
    assert (record.levelno, record.getMessage()) == (logging.ERROR, f"Step error occurred: {CONTEXT_TEXT}")
    assert record.exc_info[1] is error


@pytest.mark.parametrize(
    ("error", "debug_info"),
    [
        (ValueError("plain"), None),
        (PipelineRuntimeError("inner", debug_info=DebugInfo(error_type="X")), "inherited"),
    ],
    ids=["builtin", "runtime-error"],
)
def test_raise_strategy_wraps_other_errors_in_a_runtime_error(error, debug_info):
    with pytest.raises(PipelineRuntimeError) as raised:
        call_handle(RaiseStepErrorHandler(), error)
    wrapped = raised.value
    assert wrapped is not error
    assert wrapped.args == (CONTEXT_TEXT,) and str(wrapped) == CONTEXT_TEXT
    assert wrapped.__cause__ is error and wrapped.original_error is error
    assert wrapped.debug_info is (error.debug_info if debug_info else None)
    assert wrapped.code == "VORL-PIPE-RUNTIME"


ALL_HANDLERS = [
    RaiseStepErrorHandler,
    KeepStepErrorHandler,
    lambda: EmptyStepErrorHandler("answer"),
    lambda: FallbackStepErrorHandler(lambda *args: {"answer": "fallback"}),
]
HANDLER_IDS = ["raise", "keep", "empty", "fallback"]


@pytest.mark.parametrize("make_handler", ALL_HANDLERS, ids=HANDLER_IDS)
@pytest.mark.parametrize(
    "make_error",
    [lambda: GraphInterrupt(("question",)), KeyboardInterrupt, SystemExit, GeneratorExit],
    ids=["interrupt", "keyboard", "exit", "generator-exit"],
)
def test_control_flow_passes_every_handler_untouched(caplog, make_handler, make_error):
    error = make_error()
    args_before = error.args
    with pytest.raises(type(error)) as raised:
        call_handle(make_handler(), error)
    assert raised.value is error and error.args == args_before
    assert not [r for r in caplog.records if "Step error occurred" in r.getMessage()]


CANCELLATIONS = [lambda: asyncio.CancelledError("stop"), lambda: NodeCancelledError("inner")]
CANCELLATION_IDS = ["cancelled", "node-cancelled"]


@pytest.mark.parametrize("make_handler", ALL_HANDLERS, ids=HANDLER_IDS)
@pytest.mark.parametrize("make_error", CANCELLATIONS, ids=CANCELLATION_IDS)
def test_cancellation_is_noted_in_one_quiet_line_and_never_absorbed(caplog, make_handler, make_error):
    caplog.set_level(logging.DEBUG)
    handler = make_handler()
    error = make_error()
    with pytest.raises(type(error)) as raised:
        call_handle(handler, error)
    assert raised.value is error
    [record] = records_of(caplog, type(handler).__name__)
    assert record.levelno == logging.INFO and record.exc_info is None
    assert record.getMessage() == f"Step cancelled: {context_for(error)}"


def test_a_cancellation_runs_no_fallback():
    calls = []

    def fallback(*args):
        calls.append(args)
        return {"answer": "side effect"}

    error = asyncio.CancelledError()
    with pytest.raises(asyncio.CancelledError) as raised:
        call_handle(FallbackStepErrorHandler(fallback), error)
    assert raised.value is error and calls == []


@pytest.mark.parametrize(
    ("handler", "update"),
    [
        (EmptyStepErrorHandler("answer"), {"answer": None}),
        (EmptyStepErrorHandler(["a", "b", "a"]), {"a": None, "b": None}),
        (EmptyStepErrorHandler([]), {}),
        (KeepStepErrorHandler(), None),
    ],
    ids=["empty-one-key", "empty-repeated-keys", "empty-no-keys", "keep"],
)
def test_absorbing_strategies_return_their_update_and_warn(caplog, handler, update):
    result = call_handle(handler, ValueError("bad"))
    assert result == update and list(result or ()) == list(update or ())
    [record] = records_of(caplog, type(handler).__name__)
    assert (record.levelno, record.getMessage()) == (logging.WARNING, f"Step error occurred: {CONTEXT_TEXT}")


def test_empty_strategy_keeps_a_single_value_whole():
    assert EmptyStepErrorHandler("answer").output_state == ["answer"]
    keys = ["a", "b"]
    assert EmptyStepErrorHandler(keys).output_state is keys


def test_fallback_gets_the_four_values_and_its_result_is_returned_as_is():
    received = []
    update = {"answer": "fallback"}
    handler = FallbackStepErrorHandler(lambda *args: received.append(args) or update)
    error, runtime, context = ValueError("bad"), object(), context_for(ValueError())
    assert handler.handle(error, STATE, runtime, context) is update
    [(got_error, got_state, got_runtime, got_context)] = received
    assert (got_error, got_state, got_runtime, got_context) == (error, STATE, runtime, context)
    assert got_state is STATE and got_runtime is runtime and got_context is context


def test_fallback_error_leaves_after_the_warning(caplog):
    def broken(*args):
        raise LookupError("fallback broke")

    with pytest.raises(LookupError, match="fallback broke"):
        call_handle(FallbackStepErrorHandler(broken), ValueError("bad"))
    assert len(records_of(caplog, "FallbackStepErrorHandler")) == 1


def test_derived_handlers_log_under_their_own_name_at_their_level(caplog):
    class QuietKeep(KeepStepErrorHandler):
        pass

    class Custom(BaseStepErrorHandler):
        def _handle(self, error, state, runtime, context):
            return {"handled": type(error).__name__}

    caplog.set_level(logging.INFO)
    quiet = QuietKeep()
    quiet.log_level = logging.INFO
    assert call_handle(quiet, ValueError()) is None
    assert call_handle(Custom(logging.CRITICAL), ValueError()) == {"handled": "ValueError"}
    assert [(r.name, r.levelno) for r in caplog.records] == [("QuietKeep", logging.INFO), ("Custom", logging.CRITICAL)]
    assert KeepStepErrorHandler().logger is KeepStepErrorHandler().logger


def test_base_handler_is_abstract():
    class Incomplete(BaseStepErrorHandler):
        pass

    class Deferring(BaseStepErrorHandler):
        def _handle(self, error, state, runtime, context):
            return super()._handle(error, state, runtime, context)

    with pytest.raises(TypeError):
        Incomplete()
    with pytest.raises(TypeError):
        BaseStepErrorHandler()
    with pytest.raises(PipelineNotImplementedError) as raised:
        call_handle(Deferring(), ValueError())
    assert raised.value.code == "VORL-PIPE-NOT-IMPLEMENTED"
    assert str(raised.value) == PipelineNotImplementedError.default_message


async def async_fallback(error, state, runtime, context):
    return {"answer": f"async after {type(error).__name__}"}


@pytest.mark.parametrize(
    ("handler", "expected"),
    [
        (KeepStepErrorHandler(), {"count": 2}),
        (EmptyStepErrorHandler(["answer", "text"]), {"count": 2, "answer": None, "text": None}),
        (FallbackStepErrorHandler(lambda e, s, r, c: {"answer": str(e)}), {"count": 2, "answer": "bad"}),
        (FallbackStepErrorHandler(lambda e, s, r, c: None), {"count": 2}),
        (FallbackStepErrorHandler(async_fallback), {"count": 2, "answer": "async after ValueError"}),
    ],
    ids=["keep", "empty", "fallback", "fallback-none", "fallback-async"],
)
async def test_absorbed_failure_becomes_the_node_update_and_the_graph_goes_on(handler, expected):
    failing = Failing("fail", lambda: ValueError("bad"), error_handler=handler)
    assert await run_steps(AddOne("first"), failing, AddOne("next"), state={"count": 0}) == expected


@pytest.mark.parametrize("make_handler", ALL_HANDLERS, ids=HANDLER_IDS)
@pytest.mark.parametrize("make_error", CANCELLATIONS, ids=CANCELLATION_IDS)
async def test_cancelled_node_stays_cancelled_under_every_strategy(make_handler, make_error):
    message = str(make_error())
    step = Failing("slow", make_error, error_handler=make_handler())
    with pytest.raises((asyncio.CancelledError, NodeCancelledError)) as raised:
        await step.invoke({"count": 0}, None)
    assert type(raised.value) is type(make_error())
    node_context = "Error in Failing 'slow' during execution. Check the step inputs and configuration, then retry."
    assert raised.value.args == (f"{node_context}: {message}",)


async def test_a_cancelled_node_runs_no_fallback_and_logs_no_error(caplog):
    calls = []
    handler = FallbackStepErrorHandler(lambda *args: calls.append(args) or {"count": 9})
    step = Failing("slow", asyncio.CancelledError, error_handler=handler)
    with pytest.raises(asyncio.CancelledError):
        await step.invoke({"count": 0}, None)
    assert calls == []
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


async def test_cancellation_leaves_even_when_its_context_fails():
    class BrokenContext(Failing):
        def _get_error_context(self, exception, state):
            raise LookupError("no context")

    step = BrokenContext("slow", asyncio.CancelledError, error_handler=KeepStepErrorHandler())
    with pytest.raises(asyncio.CancelledError) as raised:
        await step.invoke({}, None)
    assert isinstance(raised.value.__context__, LookupError)


async def test_task_cancellation_reaches_the_caller():
    started = asyncio.Event()

    class Waiting(AddOne):
        async def execute(self, state, runtime, config=None):
            started.set()
            await asyncio.sleep(60)

    task = asyncio.ensure_future(Waiting("wait", error_handler=KeepStepErrorHandler()).invoke({}, None))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
