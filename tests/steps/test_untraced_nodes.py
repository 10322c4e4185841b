"""Without a tracer provider a step opens no span; one installed later is noticed at the next run."""

import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent(
    """
    import asyncio
    from typing import TypedDict

    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from vorl_pipeline.pipeline.pipeline import Pipeline
    from vorl_pipeline.steps.pipeline_step import BasePipelineStep


    class State(TypedDict):
        count: int


    class Increment(BasePipelineStep):
        async def execute(self, state, runtime, config=None):
            return {"count": state["count"] + 1}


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
