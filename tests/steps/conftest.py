"""Records the spans of the steps under test with the OpenTelemetry SDK's in-memory exporter."""

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

_EXPORTER = InMemorySpanExporter()


def _record_spans():
    provider = trace.get_tracer_provider()
    if not isinstance(provider, TracerProvider):
        trace.set_tracer_provider(TracerProvider())
        provider = trace.get_tracer_provider()
    provider.add_span_processor(SimpleSpanProcessor(_EXPORTER))


_record_spans()


@pytest.fixture
def spans():
    """The in-memory exporter, emptied before the test."""
    _EXPORTER.clear()
    return _EXPORTER
