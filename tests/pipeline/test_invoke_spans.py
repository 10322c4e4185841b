"""The invocation span of a pipeline wherever it runs (alone, nested one or two levels deep through full graph
runs, nested on the direct path), with a reducer key in the state, on both savers: it is current while the steps
run, ends, leaves the caller's current span as it was, and records a failure while the failure is being handled
(as a `with` block of start_as_current_span does), with the exception event and status ERROR."""

import operator
import sys
from typing import Annotated, TypedDict

import pytest
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import StatusCode, get_current_span
from vorl_core.retry import RetryConfig

from vorl_pipeline.exceptions import PipelineRuntimeError
from vorl_pipeline.observability import tracing
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import subgraph

from execution_support import FuncStep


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
