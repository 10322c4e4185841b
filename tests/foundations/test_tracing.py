"""Tracing vocabulary and span marking, checked on real SDK spans."""

import asyncio
import importlib.metadata
import threading
import time

import pytest
from langgraph.types import Command
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from pydantic import BaseModel

from vorl_pipeline.observability import tracing
from vorl_pipeline.observability.tracing import (
    ErrorCategory,
    SpanAttributes,
    SpanEvents,
    get_state_keys,
    get_trace_attributes,
    get_tracer,
    set_span_error,
    set_span_success,
    trace_attributes_context,
)


@pytest.fixture
def record():
    """Runs `mark(span)` inside a real SDK span and returns the finished span."""
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))

    def run(mark):
        with provider.get_tracer("test").start_as_current_span("op", record_exception=False, set_status_on_exception=False) as span:
            mark(span)
        (finished,) = exporter.get_finished_spans()
        exporter.clear()
        return finished

    return run


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")

    __repr__ = __str__


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def test_vocabulary():
    assert {k: v for k, v in vars(SpanAttributes).items() if k.isupper()} == {
        "PIPELINE_NAME": "vorl.pipeline.name", "PIPELINE_STEP_COUNT": "vorl.pipeline.step_count",
        "PIPELINE_RECURSION_LIMIT": "vorl.pipeline.recursion_limit", "STEP_NAME": "vorl.step.name",
        "STEP_TYPE": "vorl.step.type", "STEP_HAS_CACHE": "vorl.step.has_cache",
        "STEP_ERROR_HANDLER_TYPE": "vorl.step.error_handler_type",
        "STEP_HAS_RETRY_POLICY": "vorl.step.has_retry_policy", "THREAD_ID": "vorl.thread_id",
        "INPUT_STATE_KEYS": "vorl.input_state_keys", "OUTPUT_STATE_KEYS": "vorl.output_state_keys",
    }
    assert {k: v for k, v in vars(SpanEvents).items() if k.isupper()} == {
        "STEP_ENTRY": "vorl.step.entry", "STEP_EXIT": "vorl.step.exit", "STEP_ERROR": "vorl.step.error",
        "CACHE_HIT": "vorl.cache.hit", "CACHE_MISS": "vorl.cache.miss", "RETRY_ATTEMPT": "vorl.retry.attempt",
        "STATE_UPDATE": "vorl.state.update", "CONDITION_EVALUATED": "vorl.condition.evaluated",
    }
    assert [(m.name, m.value) for m in ErrorCategory] == [
        ("CANCELLED", "cancelled"), ("GENERIC", "generic"), ("INVOKER_ERROR", "invoker_error"), ("TIMEOUT", "timeout"),
    ]
    assert SpanAttributes.__bases__ == (object,) and ErrorCategory.GENERIC == "generic"


@pytest.mark.parametrize(
    "result, keys, state",
    [
        (None, None, "success_no_update"),
        ({}, "", "success_with_update"),
        ({"b": 1, "a": 2}, "b,a", "success_with_update"),
        (Command(goto="x"), None, "success_with_update"),
        ({1: "n", Unprintable(): "u", "z": 0}, "1,<unprintable key>,z", "success_with_update"),
    ],
)
def test_set_span_success(record, result, keys, state):
    span = record(lambda s: set_span_success(s, result))
    assert span.attributes.get("vorl.output_state_keys") == keys
    assert [(e.name, dict(e.attributes)) for e in span.events] == [("vorl.step.exit", {"status": state})]
    assert span.status.status_code is trace.StatusCode.OK


def test_set_span_success_with_custom_key(record):
    span = record(lambda s: set_span_success(s, {"k": 1}, SpanAttributes.INPUT_STATE_KEYS))
    assert dict(span.attributes) == {"vorl.input_state_keys": "k"}


class SpanDouble:
    """A span that does not record and logs what it is asked to do."""

    def __init__(self):
        self.calls = []

    def is_recording(self):
        return False

    def set_attribute(self, key, value):
        self.calls.append(("set_attribute", key))

    def add_event(self, name, attributes=None):
        self.calls.append(("add_event", name, attributes))

    def set_status(self, status):
        self.calls.append(("set_status", status.status_code))


def test_non_recording_span_still_gets_event_and_status():
    span = SpanDouble()
    set_span_success(span, {"a": 1})
    assert span.calls == [
        ("add_event", "vorl.step.exit", {"status": "success_with_update"}),
        ("set_status", trace.StatusCode.OK),
    ]


@pytest.mark.parametrize(
    "error, category, message",
    [
        (ValueError("bad input"), ErrorCategory.GENERIC, "bad input"),
        (asyncio.CancelledError(), ErrorCategory.CANCELLED, ""),
        (UnprintableError(), ErrorCategory.TIMEOUT, "<unprintable exception>"),
    ],
)
def test_set_span_error(record, error, category, message):
    span = record(lambda s: set_span_error(s, error, category))
    (event,) = span.events
    assert event.name == "vorl.step.error"
    assert list(event.attributes.items()) == [
        ("error_type", type(error).__name__), ("error_message", message), ("category", category.value),
    ]
    assert span.status.status_code is trace.StatusCode.ERROR
    assert span.status.description == message


class Model(BaseModel):
    zeta: int = 0
    Alpha: int = 0
    beta: int = 0


@pytest.mark.parametrize(
    "state, keys",
    [
        ({"b": 1, "a": 2}, "a,b"),
        (Model(), "Alpha,beta,zeta"),
        ({}, ""),
        ({2: 0, "a": 0, 10: 0}, "10,2,a"),
        ({Unprintable(): 0, "a": 0}, "<unprintable key>,a"),
        (None, ""),
        (Command(goto="x"), ""),
    ],
)
def test_get_state_keys(state, keys):
    assert get_state_keys(state) == keys


def test_trace_attributes_nest_and_restore():
    assert get_trace_attributes() == {}
    get_trace_attributes()["leak"] = 1
    with trace_attributes_context({"a": 1, "b": 1}) as entered:
        assert entered is None
        with trace_attributes_context({"b": 2, "c": 3}):
            assert list(get_trace_attributes().items()) == [("a", 1), ("b", 2), ("c", 3)]
        assert get_trace_attributes() == {"a": 1, "b": 1}
        with pytest.raises(KeyError):
            with trace_attributes_context({"x": 9}):
                raise KeyError("boom")
        assert get_trace_attributes() == {"a": 1, "b": 1}
    assert get_trace_attributes() == {}
    with pytest.raises(TypeError):
        with trace_attributes_context([("a", 1)]):
            pass  # pragma: no cover
    assert get_trace_attributes() == {}


async def test_tasks_start_with_a_copy_of_the_attributes():
    async def child():
        inherited = get_trace_attributes()
        with trace_attributes_context({"child": True}):
            await asyncio.sleep(0)
        return inherited

    with trace_attributes_context({"run": "outer"}):
        task = asyncio.create_task(child())
        with trace_attributes_context({"later": 1}):
            inherited = await task
        assert inherited == {"run": "outer"} and get_trace_attributes() == {"run": "outer"}


@pytest.fixture
def fresh_tracer(monkeypatch):
    """No tracer created yet, and trace.get_tracer replaced by a recording, slow fake."""
    monkeypatch.setattr(tracing, "_tracer", None)
    calls = []

    def fake_get_tracer(name, version):
        calls.append((name, version))
        time.sleep(0.05)  # widen the window in which racing threads could each create one
        return object()

    monkeypatch.setattr(trace, "get_tracer", fake_get_tracer)
    return calls


def test_tracer_is_created_once(fresh_tracer):
    first = get_tracer()
    assert get_tracer() is first is tracing._tracer
    assert fresh_tracer == [("vorl-pipeline", importlib.metadata.version("vorl-pipeline"))]


def test_tracer_version_without_metadata(fresh_tracer, monkeypatch):
    def missing(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(tracing, "version", missing)
    get_tracer()
    assert fresh_tracer == [("vorl-pipeline", "0.0.0")]


def test_failed_creation_is_retried(fresh_tracer, monkeypatch):
    def broken(name):
        raise OSError("metadata unreadable")

    monkeypatch.setattr(tracing, "version", broken)
    with pytest.raises(OSError):
        get_tracer()
    assert tracing._tracer is None and not tracing._tracer_lock.locked()
    monkeypatch.setattr(tracing, "version", lambda name: "1.2")
    assert get_tracer() is tracing._tracer is not None


def test_sixteen_threads_share_one_tracer(fresh_tracer):
    barrier = threading.Barrier(16)
    results = []

    def worker():
        barrier.wait()
        results.append(get_tracer())

    threads = [threading.Thread(target=worker) for _ in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)  # guards against a deadlock, not a speed check
    assert not any(thread.is_alive() for thread in threads)
    assert len(fresh_tracer) == 1 and len(results) == 16
    assert all(result is results[0] for result in results)
