"""Without a tracer provider a step opens no span; one installed later, or named by OpenTelemetry's environment,
is used as plain OpenTelemetry code would use it."""

import os
import subprocess
import sys
import textwrap

import pytest

# The steps both scripts run.
STEPS = textwrap.dedent(
    """
    import asyncio
    from typing import TypedDict

    from vorl_pipeline.pipeline.pipeline import Pipeline
    from vorl_pipeline.steps.pipeline_step import BasePipelineStep


    class State(TypedDict):
        count: int


    class Increment(BasePipelineStep):
        async def execute(self, state, runtime, config=None):
            return {"count": state["count"] + 1}
    """
)

SCRIPT = STEPS + textwrap.dedent(
    """
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter


    class Failing(BasePipelineStep):
        async def execute(self, state, runtime, config=None):
            raise ValueError("boom")


    pipeline = Pipeline([Increment("one"), Increment("two")], state_type=State, name="p")
    assert asyncio.run(pipeline.invoke({"count": 0})) == {"count": 2}
    try:
        asyncio.run(Pipeline([Failing("bad")], state_type=State).invoke({"count": 0}))
    except Exception as error:
        chain = []
        while error is not None and error not in chain:
            chain.append(error)
            error = error.__cause__ or error.__context__
        assert any(isinstance(link, ValueError) and str(link) == "boom" for link in chain), chain
    else:
        raise AssertionError("the failure was lost")

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    trace.set_tracer_provider(provider)
    assert asyncio.run(pipeline.invoke({"count": 0})) == {"count": 2}
    print(sorted(span.name for span in exporter.get_finished_spans()))
    """
)


def test_steps_open_spans_only_once_a_provider_is_installed():
    done = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == "['pipeline.invoke.p', 'pipeline.step.one', 'pipeline.step.two']"


# A tracer provider named by OpenTelemetry's environment, and a script running a step under it natively or as plain
# OpenTelemetry code would (the package's tracer, its start_as_current_span), with the variable set before the
# process starts or only after a first run.
PROVIDER_MODULE = textwrap.dedent(
    """
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    EXPORTER = InMemorySpanExporter()


    class RecordingProvider(TracerProvider):
        def __init__(self):
            super().__init__()
            self.add_span_processor(SimpleSpanProcessor(EXPORTER))
    """
)

ENVIRONMENT_SCRIPT = STEPS + textwrap.dedent(
    """
    import os, sys

    import recording_provider
    from vorl_pipeline.observability.tracing import get_tracer


    async def native():
        assert await Pipeline([Increment("one")], state_type=State, name="p").invoke({"count": 0}) == {"count": 1}


    async def python():
        with get_tracer().start_as_current_span("pipeline.invoke.p"):
            with get_tracer().start_as_current_span("pipeline.step.one"):
                await asyncio.sleep(0)


    flavour, timing = sys.argv[1:]
    run = {"native": native, "python": python}[flavour]
    if timing == "after a first run":
        asyncio.run(run())
        os.environ["OTEL_PYTHON_TRACER_PROVIDER"] = "recording"
    asyncio.run(run())
    print(sorted(span.name for span in recording_provider.EXPORTER.get_finished_spans()))
    """
)

# A provider named after the first span was asked for is never loaded: the tracer made then is the proxy.
ENVIRONMENT_SPANS = {
    "before the process": "['pipeline.invoke.p', 'pipeline.step.one']",
    "after a first run": "[]",
}


@pytest.mark.parametrize("timing", ENVIRONMENT_SPANS)
@pytest.mark.parametrize("flavour", ["python", "native"])
def test_a_provider_named_by_the_environment_is_used_as_plain_code_would(tmp_path, flavour, timing):
    (tmp_path / "recording_provider.py").write_text(PROVIDER_MODULE)
    info = tmp_path / "recording_provider-1.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: recording-provider\nVersion: 1.0\n")
    (info / "entry_points.txt").write_text("[opentelemetry_tracer_provider]\nrecording = recording_provider:RecordingProvider\n")
    environment = {name: value for name, value in os.environ.items() if name != "OTEL_PYTHON_TRACER_PROVIDER"}
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [str(tmp_path), environment.get("PYTHONPATH")]))
    if timing == "before the process":
        environment["OTEL_PYTHON_TRACER_PROVIDER"] = "recording"
    done = subprocess.run([sys.executable, "-c", ENVIRONMENT_SCRIPT, flavour, timing], capture_output=True, text=True,
                          env=environment, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == ENVIRONMENT_SPANS[timing]


CONTROL_FLOW_SCRIPT = STEPS + textwrap.dedent(
    """
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
    from vorl_pipeline.steps import if_else, try_catch, while_do


    class Failing(BasePipelineStep):
        async def execute(self, state, runtime, config=None):
            raise ValueError("boom")


    async def holds(data):
        return True


    async def again(data):
        return data["count"] < 4


    pipeline = Pipeline([if_else(holds, Increment("yes"), Increment("no"), name="choose"),
                         try_catch(Failing("bad"), fallback=Increment("recover"), name="guard"),
                         while_do(Increment("body"), again, name="loop")], state_type=State, name="p")
    assert asyncio.run(pipeline.invoke({"count": 0})) == {"count": 4}

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    trace.set_tracer_provider(provider)
    assert asyncio.run(pipeline.invoke({"count": 0})) == {"count": 4}
    finished = exporter.get_finished_spans()
    names = {span.context.span_id: span.name for span in finished}
    print(sorted((span.name, names.get(span.parent.span_id) if span.parent else None) for span in finished))
    """
)

# Each span with the name of its parent, as a run with a provider from the start shows them.
CONTROL_FLOW_SPANS = [
    ("pipeline.invoke.p", None),
    ("pipeline.step.bad", "pipeline.step.guard.try"),
    ("pipeline.step.body", "pipeline.invoke.p"),
    ("pipeline.step.body", "pipeline.invoke.p"),
    ("pipeline.step.choose", "pipeline.invoke.p"),
    ("pipeline.step.choose.condition_evaluation", "pipeline.step.choose"),
    ("pipeline.step.guard", "pipeline.invoke.p"),
    ("pipeline.step.guard.catch", "pipeline.step.guard"),
    ("pipeline.step.guard.try", "pipeline.step.guard"),
    ("pipeline.step.loop", "pipeline.invoke.p"),
    ("pipeline.step.loop", "pipeline.invoke.p"),
    ("pipeline.step.recover", "pipeline.step.guard.catch"),
    ("pipeline.step.yes", "pipeline.invoke.p"),
]


def test_control_flow_spans_appear_once_a_provider_is_installed_between_runs():
    done = subprocess.run([sys.executable, "-c", CONTROL_FLOW_SCRIPT], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == repr(CONTROL_FLOW_SPANS)
