"""Fixtures shared by the test folders."""

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from vorl_pipeline.observability import tracing

_EXPORTER = InMemorySpanExporter()
_provider = trace.get_tracer_provider()
if not isinstance(_provider, TracerProvider):
    trace.set_tracer_provider(TracerProvider())
    _provider = trace.get_tracer_provider()
_provider.add_span_processor(SimpleSpanProcessor(_EXPORTER))


def pytest_collection_modifyitems(items):
    """Long tests first: in worker processes they then start at once, beside the rest, instead of ending the run."""
    items.sort(key=lambda item: item.get_closest_marker("runs_long") is None)


@pytest.fixture(params=["memory", "sqlite"])
async def saver(request, tmp_path):
    """LangGraph's in-memory saver, then its SQLite saver over a file of the test's own."""
    if request.param == "memory":
        yield InMemorySaver()
        return
    async with AsyncSqliteSaver.from_conn_string(str(tmp_path / "checkpoints.db")) as sqlite:
        yield sqlite


@pytest.fixture
def spans():
    """The in-memory exporter of the spans the global tracer provider finishes, emptied before the test."""
    _EXPORTER.clear()
    return _EXPORTER


@pytest.fixture
def span_exporter(monkeypatch):
    """The in-memory exporter of a tracer provider of the test's own, which the pipeline's tracer uses."""
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(tracing, "_tracer", provider.get_tracer("test"))
    return exporter
