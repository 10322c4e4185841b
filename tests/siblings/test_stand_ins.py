"""Behaviour of the sibling libraries that vorl_pipeline builds on."""

import asyncio
import contextvars
import logging
import threading
import types

import pytest
from langgraph.runtime import Runtime
from langgraph.types import RetryPolicy
from pydantic import ValidationError

from vorl_core import (
    BASE_EXPONENTIAL_BACKOFF,
    BaseError,
    Component,
    ContentCaptureConfig,
    DebugInfo,
    EventEmitter,
    Messenger,
    ParameterKind,
    RetryConfig,
    Tool,
    capture_content,
    get_content_capture_config,
)
from vorl_core.concurrency import asyncify, parallel_gather, syncify
from vorl_core.utils import deprecated
from vorl_core.utils import retry as legacy_retry
from vorl_core.utils.imports import check_optional_packages
from vorl_core.utils.logger_manager import LoggerManager
from vorl_datastore.cache import Cache, InMemoryCache
from vorl_inference import BaseInvokerError, validate_trace_attributes

# --- coded errors -----------------------------------------------------------------


class GroupError(BaseError, abstract=True):
    """Abstract group of the test errors."""


class MissingKeyError(GroupError, KeyError):
    code = "TEST-KEY"
    default_message = "A key is missing. Add it and retry."


def test_coded_error_message_defaults_and_str_is_the_message():
    error = MissingKeyError()
    assert (error.message, str(error), error.code) == ("A key is missing. Add it and retry.", error.message, "TEST-KEY")
    assert error.debug_info is None and error.original_error is None
    assert str(MissingKeyError("no 'query' key")) == "no 'query' key"  # not the quoted KeyError form
    with pytest.raises(KeyError):
        raise MissingKeyError


def test_coded_error_carries_debug_info_and_original_error():
    cause = ValueError("bad")
    info = DebugInfo(class_name="Router", error_type="ValueError", original_message="bad", traceback="tb")
    error = MissingKeyError("wrapped", debug_info=info, original_error=cause)
    assert (error.message, error.debug_info, error.original_error) == ("wrapped", info, cause)


@pytest.mark.parametrize(
    "make_abstract",
    [
        lambda: GroupError,
        lambda: BaseError,
        lambda: types.new_class("Dynamic", (BaseError,), {"abstract": True}),
        lambda: type("Dynamic", (BaseError,), {}, abstract=True),
    ],
    ids=["class-keyword", "root", "new_class", "type-call"],
)
def test_abstract_error_classes_cannot_be_constructed(make_abstract):
    with pytest.raises(TypeError, match="abstract"):
        make_abstract()("text")


def test_subclass_of_abstract_error_without_keyword_is_concrete():
    concrete = type("Concrete", (GroupError, RuntimeError), {"code": "C", "default_message": "m"})
    assert str(concrete()) == "m"


def test_invoker_error_text_follows_its_arguments():
    error = BaseInvokerError("rate limited")
    error.args = ("LM invocation failed: ", *error.args)
    assert "LM invocation failed: " in str(error)
    assert str(BaseInvokerError()) == BaseInvokerError.default_message


# --- concurrency ------------------------------------------------------------------

request_id = contextvars.ContextVar("request_id", default=None)


async def test_asyncify_runs_in_a_worker_thread_with_context_and_propagates_errors():
    request_id.set("r1")

    def work(x, *, y):
        return threading.current_thread() is not threading.main_thread(), request_id.get(), x + y

    assert await asyncify(work)(1, y=2) == (True, "r1", 3)

    def fail():
        raise LookupError("boom")

    with pytest.raises(LookupError, match="boom"):
        await asyncify(fail)()


async def _double(x):
    await asyncio.sleep(0)
    if x < 0:
        raise ValueError("negative")
    return 2 * x


async def test_syncify_blocks_inside_a_running_loop():
    assert syncify(_double)(4) == 8
    with pytest.raises(ValueError, match="negative"):
        syncify(_double)(-1)


def test_syncify_without_a_loop():
    assert syncify(_double)(5) == 10


async def test_parallel_gather_keeps_order_and_bounds_concurrency():
    running = peak = 0

    async def job(i):
        nonlocal running, peak
        running += 1
        peak = max(peak, running)
        await asyncio.sleep(0.01 * (5 - i))
        running -= 1
        return i

    assert await parallel_gather(*(job(i) for i in range(5)), max_concurrency=2) == [0, 1, 2, 3, 4]
    assert peak == 2
    assert await parallel_gather() == []


async def test_parallel_gather_raises_first_failure_and_cancels_the_rest():
    cancelled = asyncio.Event()

    async def slow():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    with pytest.raises(ValueError, match="negative"):
        await parallel_gather(slow(), _double(-1))
    assert cancelled.is_set()
    with pytest.raises(TypeError, match="awaitables"):
        await parallel_gather(_double(1), 5)


# --- retry settings ---------------------------------------------------------------


def test_retry_config_defaults_and_legacy_location():
    config = RetryConfig()
    assert (config.max_retries, config.base_delay, config.max_delay, config.jitter, config.timeout) == (
        3,
        1.0,
        10.0,
        True,
        None,
    )
    assert config.retry_on_exceptions == (Exception,)
    assert legacy_retry.RetryConfig is RetryConfig and legacy_retry.BASE_EXPONENTIAL_BACKOFF == BASE_EXPONENTIAL_BACKOFF
    policy = RetryPolicy(backoff_factor=BASE_EXPONENTIAL_BACKOFF, retry_on=config.retry_on_exceptions)
    assert policy.retry_on == (Exception,)


@pytest.mark.parametrize("field", ["max_retries", "base_delay", "max_delay", "timeout"])
def test_retry_config_refuses_negative_numbers(field):
    with pytest.raises(ValidationError):
        RetryConfig(**{field: -1})


# --- cache store --------------------------------------------------------------------


@pytest.fixture
def store():
    return InMemoryCache()


def counted(calls):
    async def node(state, runtime=None, config=None):
        calls.append(state)
        return {"answer": state["q"].upper(), "seen": [state["q"]]}

    return node


async def test_cache_hits_on_equal_arguments_and_misses_on_others(store):
    calls = []
    node = store.cache(name="step_a")(counted(calls))
    first = await node({"q": "x"}, None, {"k": 1})
    first["seen"].append("changed by caller")
    assert await node({"q": "x"}, None, {"k": 1}) == {"answer": "X", "seen": ["x"]}
    await node({"q": "x"}, None, {"k": 2})
    await node({"q": "y"}, None, {"k": 1})
    assert len(calls) == 3
    assert isinstance(store, Cache)


async def test_cache_key_func_and_names(store):
    calls = []
    by_query = store.cache(name="step_a", key_func=lambda state, *rest, **kw: state["q"])
    node = by_query(counted(calls))
    await node({"q": "x"}, object(), {"run": 1})
    await node({"q": "x"}, object(), {"run": 2})
    assert len(calls) == 1
    other_name = store.cache(name="step_b", key_func=lambda state, *rest, **kw: state["q"])(counted(calls))
    await other_name({"q": "x"})
    assert len(calls) == 2


async def test_cache_runs_uncached_when_arguments_have_no_stable_key(store, caplog):
    calls = []
    node = store.cache(name="step_a")(counted(calls))
    with caplog.at_level(logging.WARNING):
        await node({"q": "x"}, Runtime(context={}), {})
        await node({"q": "x"}, Runtime(context={}), {})
    assert len(calls) == 2 and len(store) == 0
    assert sum("no stable key" in r.getMessage() for r in caplog.records) == 1


async def test_cache_does_not_keep_failures_and_checks_key_func(store):
    attempts = []

    async def flaky(x):
        attempts.append(x)
        if len(attempts) == 1:
            raise RuntimeError("first call fails")
        return x

    cached = store.cache(name="flaky")(flaky)
    with pytest.raises(RuntimeError):
        await cached(1)
    assert await cached(1) == 1 and await cached(1) == 1
    assert len(attempts) == 2
    with pytest.raises(TypeError, match="string"):
        await store.cache(key_func=lambda x: 7)(flaky)(1)


async def test_cache_wraps_callables_returning_awaitables_and_evicts_oldest():
    store = InMemoryCache(max_entries=2)
    calls = []

    class Node:
        def __call__(self, x):
            calls.append(x)
            return _double(x)

    cached = store.cache(name="n")(Node())
    for x in (1, 2, 3, 1):
        assert await cached(x) == 2 * x
    assert calls == [1, 2, 3, 1]


# --- components, events and messenger ----------------------------------------------


class Search(Component):
    async def _run(self, query, top_k=3):
        return f"{query}:{top_k}"


class Notify(Component):
    async def _run(self, text, event_emitter=None, **extra):
        return text, event_emitter, extra


async def test_component_run_checks_arguments_and_event_emitter():
    emitter = EventEmitter([lambda event: None])
    assert await Search().run(query="q", event_emitter=emitter) == "q:3"  # emitter it cannot take is dropped
    assert await Notify().run(text="t", event_emitter=emitter, tag=1) == ("t", emitter, {"tag": 1})
    with pytest.raises(TypeError, match="Search"):
        await Search().run(top_k=1)
    with pytest.raises(TypeError, match="Search"):
        await Search().run(query="q", unknown=1)


def test_component_declares_its_parameters():
    search, notify = Search(), Notify()
    assert {n: f.is_required() for n, f in search.input_params.model_fields.items()} == {"query": True, "top_k": False}
    assert search.input_params.model_config["extra"] != "allow"
    assert notify.input_params.model_config["extra"] == "allow"
    parameters = notify.run_profile.method_signatures["_run"].parameters
    assert [(n, p.kind, p.default) for n, p in parameters.items()] == [
        ("text", ParameterKind.POSITIONAL_OR_KEYWORD, None),
        ("event_emitter", ParameterKind.POSITIONAL_OR_KEYWORD, None),
        ("extra", ParameterKind.VAR_KEYWORD, None),
    ]
    assert search.run_profile.arg_usages.required == ["query"]


async def test_messenger_formats_templates_and_emits():
    events = []

    async def collect(event):
        events.append(event)

    emitter = EventEmitter([collect])
    messenger = Messenger("Found {count} documents for {query}, {count} in all", True)
    assert (messenger.is_template, messenger.variable_keys) == (True, ["count", "query"])
    await messenger.run(event_emitter=emitter, state_variables={"count": 2, "query": "q"}, emit_kwargs={"level": "DEBUG"})
    await Messenger("{plain}", False).run(event_emitter=emitter)
    assert [(e.value, e.level) for e in events] == [("Found 2 documents for q, 2 in all", "DEBUG"), ("{plain}", "INFO")]
    assert not EventEmitter() and emitter


async def test_messenger_failures_propagate():
    def broken(event):
        raise OSError("sink down")

    with pytest.raises(OSError, match="sink down"):
        await Messenger("hi", False).run(event_emitter=EventEmitter([broken]))
    with pytest.raises(KeyError):
        await Messenger("{missing}").run(event_emitter=EventEmitter([print]), state_variables={})


async def test_tool_invoke_runs_async_and_blocking_functions():
    async def pipeline_func(**kwargs):
        return kwargs

    schema = {"type": "object"}
    assert await Tool(name="t", description="d", input_schema=schema, func=pipeline_func, is_async=True).invoke(a=1) == {
        "a": 1
    }
    blocking = Tool(name="t", description="d", input_schema=schema, func=lambda **kw: threading.current_thread().name)
    assert await blocking.invoke() != threading.current_thread().name


# --- utilities ----------------------------------------------------------------------


def test_check_optional_packages():
    check_optional_packages("vorl_datastore", extras="cache")
    with pytest.raises(ImportError, match="'no_such_package_xyz'.*'cache'"):
        check_optional_packages("no_such_package_xyz", extras=["cache"])


def test_logger_manager_hands_out_standard_loggers():
    logger = LoggerManager().get_logger("retrieve")
    assert logger is logging.getLogger("retrieve")
    with pytest.raises(TypeError):
        LoggerManager().get_logger(None)


def test_deprecated_marks_calls(caplog):
    class Router:
        @classmethod
        @deprecated(deprecated_in="0.5", removed_in="0.6", details="Use X instead.")
        def from_file(cls, path):
            return cls, path

    with caplog.at_level(logging.WARNING):
        assert Router.from_file("p") == (Router, "p")
    assert "deprecated since version 0.5 and will be removed in version 0.6. Use X instead." in caplog.text


def test_capture_content_nests_per_domain():
    assert not get_content_capture_config("lm").enabled
    with capture_content({"lm": {"enabled": True}, "pipeline": ContentCaptureConfig(enabled=True)}):
        with capture_content({"lm": None, "pipeline": {"enabled": False}}):
            assert get_content_capture_config("lm").enabled
            assert not get_content_capture_config("pipeline").enabled
        assert get_content_capture_config("pipeline").enabled
    assert not get_content_capture_config("pipeline").enabled
    with pytest.raises(ValidationError), capture_content({"lm": {"enabled": "maybe"}}):
        pass


def test_validate_trace_attributes_keeps_valid_entries(caplog):
    given = {"user": "u1", "n": 3, "tags": ("a", "b"), "mixed": [1, "a"], "obj": object(), 5: "x"}
    with caplog.at_level(logging.WARNING):
        assert validate_trace_attributes(given, logging.getLogger("p")) == {"user": "u1", "n": 3, "tags": ["a", "b"]}
    assert len(caplog.records) == 3
    assert validate_trace_attributes(None) == {}
