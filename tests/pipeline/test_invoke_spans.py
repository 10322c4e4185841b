"""The invocation span of a pipeline wherever it runs (alone, nested one or two levels deep through full graph
runs, nested on the direct path), with a reducer key in the state, on both savers: it is current while the steps
run, ends, leaves the caller's current span as it was, and records a failure while the failure is being handled
(as a `with` block of start_as_current_span does), with the exception event and status ERROR."""

import asyncio
import operator
import sys
from typing import Annotated, TypedDict

import opentelemetry.context
import pytest
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import StatusCode, get_current_span
from vorl_core.retry import RetryConfig

from vorl_pipeline.exceptions import PipelineRuntimeError
from vorl_pipeline.observability import tracing
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import if_else, subgraph, try_catch

from execution_support import FuncStep, add, fail


class State(TypedDict, total=False):
    count: int
    trail: Annotated[list, operator.add]


class Plain(TypedDict, total=False):
    count: int


class HandlingProbe(SpanProcessor):
    """Notes, for each ended span, the exception being handled while it ended."""

    def __init__(self):
        self.handled = {}

    def on_end(self, span):
        self.handled[span.context.span_id] = sys.exception()


@pytest.fixture
def traced(monkeypatch):
    exporter, probe = InMemorySpanExporter(), HandlingProbe()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    provider.add_span_processor(probe)
    monkeypatch.setattr(tracing, "_tracer", provider.get_tracer("test"))
    return exporter, probe


def work(fails):
    def update(state, runtime, config):
        assert get_current_span().name.startswith("pipeline.step.")
        if fails:
            raise ValueError("no count")
        return {"count": state["count"] + 1, "trail": ["work"]}

    return FuncStep("work", update)


def nest(inner, state_type, level, direct=False):
    retry = None if direct else RetryConfig(max_retries=1)  # a retry policy keeps the nested run a full graph run
    return Pipeline([subgraph(inner, name=f"sub_{level}", retry_config=retry)], state_type=state_type,
                    name=f"level_{level}")


# place: (the outermost pipeline around the step, the names of its invocation spans from the outermost in)
PLACES = {
    "alone": lambda step: (Pipeline([step], state_type=State, name="level_0"), ["level_0"]),
    "nested": lambda step: (nest(Pipeline([step], state_type=State, name="level_0"), State, 1),
                            ["level_1", "level_0"]),
    "nested twice": lambda step: (nest(nest(Pipeline([step], state_type=State, name="level_0"), State, 1), State, 2),
                                  ["level_2", "level_1", "level_0"]),
    "nested, direct run": lambda step: (nest(Pipeline([step], state_type=Plain, name="level_0"), Plain, 1, direct=True),
                                        ["level_1", "level_0"]),
}


def placed(place, saver, fails):
    pipeline, names = PLACES[place](work(fails))
    pipeline.checkpointer = saver
    return pipeline.invoke({"count": 1, "trail": ["start"]}, thread_id="t"), names


def invocation_spans(exporter, names):
    by_name = {span.name: span for span in exporter.get_finished_spans()}
    return [by_name[f"pipeline.invoke.{name}"] for name in names]


@pytest.mark.parametrize("place", PLACES)
async def test_invocation_spans_nest_end_and_restore_the_current_span(traced, saver, place):
    exporter, probe = traced
    run, names = placed(place, saver, fails=False)
    before = get_current_span()
    result = await run
    assert get_current_span() is before
    assert result["count"] == 2
    spans = invocation_spans(exporter, names)
    assert spans[0].parent is None
    for outer, inner in zip(spans, spans[1:]):
        assert inner.context.trace_id == outer.context.trace_id
        assert inner.parent.span_id != outer.context.span_id  # a step span of the outer level stands between
    for span in spans:
        assert span.status.status_code is StatusCode.OK
        assert span.attributes["vorl.output_state_keys"]
        assert not [event for event in span.events if event.name == "exception"]
        assert probe.handled[span.context.span_id] is None


@pytest.mark.parametrize("place", PLACES)
async def test_a_failure_is_recorded_on_every_invocation_span_while_it_is_handled(traced, saver, place):
    exporter, probe = traced
    run, names = placed(place, saver, fails=True)
    before = get_current_span()
    with pytest.raises(PipelineRuntimeError) as raised:
        await run
    assert get_current_span() is before
    failed = [span for span in exporter.get_finished_spans() if span.name.startswith("pipeline.invoke.")]
    assert {span.name for span in failed} == {f"pipeline.invoke.{name}" for name in names}  # retried ones too
    for span in failed:
        assert span.status.status_code is StatusCode.ERROR
        handled = probe.handled[span.context.span_id]
        [event] = [event for event in span.events if event.name == "exception"]
        assert event.attributes["exception.type"].endswith(type(handled).__name__)
    assert probe.handled[invocation_spans(exporter, names[:1])[0].context.span_id] is raised.value


# ---------------------------------------------------------------- spans of every kind, through the tracer


class Instrumented:
    """A tracer wrapped as instrumentation layers wrap one: the spans it opens with start_as_current_span are tagged."""

    def __init__(self, tracer):
        self.tracer = tracer

    def start_as_current_span(self, name, *args, **kwargs):
        attributes = {**(kwargs.pop("attributes", None) or {}), "instrumented": True}
        return self.tracer.start_as_current_span(name, *args, attributes=attributes, **kwargs)

    def start_span(self, name, *args, **kwargs):
        return self.tracer.start_span(name, *args, **kwargs)


def every_span_kind():
    """A pipeline opening an invocation, step, condition-evaluation, try and catch span."""
    return Pipeline(
        [
            if_else(lambda data: True, add("chosen", "count"), add("other", "count"), name="choose"),
            try_catch(fail("body", ValueError("no luck")), fallback=add("fallback", "count"), name="guarded"),
        ],
        state_type=State,
        name="kinds",
    )


SPAN_KINDS = {
    "pipeline.invoke.kinds", "pipeline.step.choose", "pipeline.step.choose.condition_evaluation",
    "pipeline.step.chosen", "pipeline.step.guarded", "pipeline.step.guarded.try", "pipeline.step.body",
    "pipeline.step.guarded.catch", "pipeline.step.fallback",
}


async def plain_spans():
    """The twin: what plain OpenTelemetry code opening the same spans does."""
    tracer = tracing.get_tracer()
    for name in sorted(SPAN_KINDS):
        with tracer.start_as_current_span(name):
            await asyncio.sleep(0)


RUNS = {"python": plain_spans, "native": lambda: every_span_kind().invoke({"count": 0})}


@pytest.mark.parametrize("flavour", RUNS)
async def test_every_span_is_opened_through_the_tracers_start_as_current_span(traced, monkeypatch, flavour):
    exporter, _ = traced
    monkeypatch.setattr(tracing, "_tracer", Instrumented(tracing._tracer))
    await RUNS[flavour]()  # the first run, before `attach` is wrapped
    exporter.clear()
    attached = []

    def counting_attach(context, attach=opentelemetry.context.attach):
        attached.append(context)
        return attach(context)

    monkeypatch.setattr(opentelemetry.context, "attach", counting_attach)
    await RUNS[flavour]()
    finished = exporter.get_finished_spans()
    assert {span.name for span in finished} == SPAN_KINDS
    assert all(span.attributes.get("instrumented") for span in finished)
    assert len(attached) == len(finished)


# ---------------------------------------------------------------- secrets in what spans record

KEY = "sk-proj-" + "A1b2C3d4E5f6G7h8" * 2
PASSWORD = "hunter2-Correct-Horse"


def secret_failure():
    """A failure whose text and whose cause's text carry secrets, as provider errors do."""
    try:
        raise ConnectionError(f"upstream refused the key {KEY}")
    except ConnectionError as cause:
        error = ValueError(f"login failed: password={PASSWORD}")
        error.__cause__ = cause
        return error


def raising(state, runtime, config):
    raise secret_failure()


def raising_condition(data):
    raise secret_failure()


# place: (the pipeline, whether its run fails, the spans that record the failure)
FAILING_PLACES = {
    "step": (lambda: [FuncStep("work", raising)], True, {"pipeline.step.work", "pipeline.invoke.secrets"}),
    "condition": (lambda: [if_else(raising_condition, add("a", "count"), add("b", "count"), name="choose")], False,
                  {"pipeline.step.choose.condition_evaluation"}),
    "try body": (lambda: [try_catch(FuncStep("work", raising), fallback=add("fallback", "count"), name="guarded")],
                 False, {"pipeline.step.guarded.try", "pipeline.step.guarded", "pipeline.step.work"}),
}


def recorded_texts(span):
    """Every text a span carries: its status description, attribute values and event attribute values."""
    yield span.status.description or ""
    yield from (str(value) for value in span.attributes.values())
    for event in span.events:
        yield from (str(value) for value in event.attributes.values())


@pytest.mark.parametrize("place", FAILING_PLACES)
async def test_spans_record_failures_with_their_secrets_masked(traced, place):
    exporter, _ = traced
    steps, fails, failed_names = FAILING_PLACES[place]
    run = Pipeline(steps(), state_type=State, name="secrets").invoke({"count": 0})
    if fails:
        with pytest.raises(PipelineRuntimeError):
            await run
    else:
        await run
    finished = exporter.get_finished_spans()
    assert not [(span.name, text) for span in finished for text in recorded_texts(span)
                if KEY in text or PASSWORD in text]
    recording = {span.name for span in finished if any("password=***" in text for text in recorded_texts(span))}
    assert recording == failed_names  # the failure's text is kept, masked
    exceptions = [event for span in finished for event in span.events if event.name == "exception"]
    assert bool(exceptions) == (place != "condition")  # a failing condition is caught inside its span
    for event in exceptions:
        stacktrace = event.attributes["exception.stacktrace"]
        assert "ConnectionError: upstream refused the key" in stacktrace  # the cause, masked
        assert "ValueError: login failed: password=***" in stacktrace
