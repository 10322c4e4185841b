"""Pipeline.invoke against the same chain hand-written on LangGraph: 1 to 100 steps, with and without an
OpenTelemetry SDK provider, throughput under concurrency, and the overhead per node.

The SDK cases run in a child process: a tracer provider cannot be removed once it is installed.
"""

import asyncio
import contextvars
import statistics
import subprocess
import sys
import time
import uuid
from pathlib import Path

from langgraph.graph import END, START, StateGraph
from opentelemetry.trace import Status, StatusCode

from bench.counting import Counter, Increment, interleaved, report
from vorl_pipeline.pipeline.pipeline import Pipeline

LENGTHS = (1, 3, 20, 100)
CONCURRENT = 1_000
RECURSION_LIMIT = 200
THREAD_ID = contextvars.ContextVar("thread_id")  # the hand-written chain's thread id, for its spans


def pipeline(length):
    return Pipeline([Increment(f"step_{index}") for index in range(length)], state_type=Counter, name="bench",
                    recursion_limit=RECURSION_LIMIT)


def state_keys(state):
    return ",".join(sorted(state))


def hand_written(length, tracer=None):
    """The same chain on LangGraph; with a tracer, it opens the spans a pipeline opens, in Python: the same
    attributes, events and status."""

    def node(name):
        async def increment(state):
            return {"count": state["count"] + 1}

        if tracer is None:
            return increment

        async def traced(state):
            with tracer.start_as_current_span(f"pipeline.step.{name}") as span:
                span.set_attributes({
                    "vorl.step.name": name,
                    "vorl.step.type": "Increment",
                    "vorl.step.has_cache": False,
                    "vorl.step.error_handler_type": "RaiseStepErrorHandler",
                    "vorl.step.has_retry_policy": False,
                    "vorl.thread_id": THREAD_ID.get(),
                    "vorl.input_state_keys": state_keys(state),
                })
                summary = {key: type(value).__name__ for key, value in state.items()}
                span.add_event("vorl.step.entry", attributes={"state_summary": repr(summary)})
                update = await increment(state)
                span.set_attribute("vorl.output_state_keys", state_keys(update))
                span.add_event("vorl.step.exit", attributes={"status": "success_with_update"})
                span.set_status(Status(StatusCode.OK))
                return update

        return traced

    graph = StateGraph(Counter)
    previous = START
    for index in range(length):
        graph.add_node(f"step_{index}", node(f"step_{index}"))
        graph.add_edge(previous, f"step_{index}")
        previous = f"step_{index}"
    graph.add_edge(previous, END)
    app = graph.compile().with_config(recursion_limit=RECURSION_LIMIT)
    if tracer is None:
        return app.ainvoke

    async def invoke(state):
        with tracer.start_as_current_span("pipeline.invoke.bench") as span:
            thread_id = str(uuid.uuid4())
            span.set_attributes({
                "vorl.pipeline.name": "bench",
                "vorl.pipeline.step_count": length,
                "vorl.pipeline.recursion_limit": RECURSION_LIMIT,
                "vorl.thread_id": thread_id,
                "vorl.input_state_keys": state_keys(state),
            })
            token = THREAD_ID.set(thread_id)
            try:
                final_state = await app.ainvoke(state)
            finally:
                THREAD_ID.reset(token)
            span.set_attribute("vorl.output_state_keys", state_keys(final_state))
            span.set_status(Status(StatusCode.OK))
            return final_state

    return invoke


async def throughput(call, expected):
    """Invocations per second with CONCURRENT invocations in flight at once."""
    start = time.perf_counter()
    results = await asyncio.gather(*(call({"count": 0}) for _ in range(CONCURRENT)))
    elapsed = time.perf_counter() - start
    assert all(result == {"count": expected} for result in results)
    return CONCURRENT / elapsed


async def throughput_ratio(ours, theirs, expected):
    ratios = []
    for _ in range(5):
        ratios.append(await throughput(ours, expected) / await throughput(theirs, expected))
    return statistics.median(ratios)


def run(tracer, label):
    per_step = {}
    for length in LENGTHS:
        ours, theirs = asyncio.run(interleaved(pipeline(length).invoke, hand_written(length, tracer), length))
        report(f"invoke, {length} steps{label}", ours, theirs)
        per_step[length] = (ours, theirs)
    (short_ours, short_theirs), (long_ours, long_theirs) = per_step[3], per_step[100]
    overhead = ((long_ours - short_ours) - (long_theirs - short_theirs)) / 97
    print(f"{'overhead per node beyond LangGraph' + label:<58} {overhead * 1e6:9.2f} us")
    ratio = asyncio.run(throughput_ratio(pipeline(3).invoke, hand_written(3, tracer), 3))
    print(f"{f'throughput, {CONCURRENT} concurrent 3-step invocations{label}':<58} ratio {ratio:5.2f}")


def bench_invoke_without_tracer_provider():
    run(None, "")


def bench_invoke_with_sdk_tracing():
    root = Path(__file__).resolve().parent.parent
    subprocess.run([sys.executable, "-m", "bench.invoke_bench", "--sdk"], cwd=root, check=True)


CASES = [bench_invoke_without_tracer_provider, bench_invoke_with_sdk_tracing]

if __name__ == "__main__":
    if "--sdk" in sys.argv:
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(InMemorySpanExporter()))
        trace.set_tracer_provider(provider)
        run(trace.get_tracer("bench"), ", SDK tracing")
    else:
        for case in CASES:
            case()
