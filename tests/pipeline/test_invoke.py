"""Invoking a pipeline: run configuration, thread ids, spans, reserved output keys, debug trace, errors, fallback."""

import asyncio
import json
import logging
import re
import subprocess
import sys
import uuid
from typing import TypedDict

import pytest
from langchain_core.callbacks import BaseCallbackHandler, CallbackManager
from langgraph.errors import NodeCancelledError, NodeError
from opentelemetry.trace import StatusCode

from execution_support import FuncStep, add, fail, spans  # noqa: F401  (fixture)
from vorl_inference import BaseInvokerError
from vorl_pipeline.exceptions import PipelineKeyError, PipelineRuntimeError, PipelineTypeError, PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.subgraph_step import SubgraphStep


class State(TypedDict, total=False):
    x: int
    y: int
    z: int
    seen: dict


def capture_config(name="capture"):
    """A step recording the run configuration and runtime context it was given under "seen"."""
    return FuncStep(
        name,
        lambda state, runtime, config: {"seen": {"config": config, "context": runtime.context}},
    )


async def test_invoke_runs_the_steps_inside_one_span(spans):
    pipeline = Pipeline([add("a", "x"), add("b", "y", 10)], state_type=State, name="calc")
    result = await pipeline.invoke(
        {"x": 1}, thread_id="t-1", trace_attributes={"team": "core", "vorl.thread_id": "overridden"}
    )
    assert result == {"x": 2, "y": 10}
    span = spans.one("pipeline.invoke.calc")
    assert span.status.status_code is StatusCode.OK
    assert dict(span.attributes) == {
        "team": "core",
        "vorl.pipeline.name": "calc",
        "vorl.pipeline.step_count": 2,
        "vorl.pipeline.recursion_limit": 30,
        "vorl.thread_id": "t-1",
        "vorl.input_state_keys": "x",
        "vorl.output_state_keys": "x,y",
    }
    step_span = spans.one("pipeline.step.a")
    assert step_span.parent.span_id == span.context.span_id


FRESH_PROCESS_SPANS = """
import asyncio
import json
from typing import TypedDict

from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from vorl_pipeline.observability import tracing
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.pipeline_step import BasePipelineStep


class State(TypedDict):
    x: int


class Add(BasePipelineStep):
    async def execute(self, state, runtime, config=None):
        return {"x": state["x"] + 1}


def recording_provider():
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return provider, exporter


async def main():
    pipeline = Pipeline([Add("a")], state_type=State, name="p")
    seen = {}
    assert await pipeline.invoke({"x": 0}) == {"x": 1}  # nothing installed: nothing to record
    if "{case}" == "package tracer":
        provider, exporter = recording_provider()
        tracing._tracer = provider.get_tracer("test")
    else:
        provider, exporter = recording_provider()
        trace.set_tracer_provider(provider)
    assert await pipeline.invoke({"x": 0}) == {"x": 1}
    print(json.dumps(sorted(span.name for span in exporter.get_finished_spans())))


asyncio.run(main())
"""


@pytest.mark.parametrize("case", ["package tracer", "provider installed later"])
def test_spans_record_once_a_tracer_can_record_them(case):
    done = subprocess.run([sys.executable, "-c", FRESH_PROCESS_SPANS.replace("{case}", case)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == ["pipeline.invoke.p", "pipeline.step.a"]


async def test_unnamed_and_empty_pipelines(spans, caplog):
    pipeline = Pipeline(state_type=State)
    state = {"x": 1}
    assert await pipeline.invoke(state, include_outputs_from={"nowhere"}) is state
    assert await pipeline.invoke(None) == {}
    (span, _) = spans.named(f"pipeline.invoke.pipeline_{id(pipeline)}")
    assert span.attributes["vorl.pipeline.step_count"] == 0
    assert span.status.status_code is StatusCode.OK
    assert "Pipeline has no steps, returning initial state unchanged." in caplog.messages


@pytest.mark.parametrize(
    "config, message",
    [
        (
            {"langgraph_step": 1, "tags": ["ok"], "langgraph_x": 2},
            "User-defined config cannot have 'langgraph_' prefix: ['langgraph_step', 'langgraph_x']. "
            "Rename these keys and retry.",
        ),
        (
            {"configurable": {"__pregel_send": 1, "checkpoint_ns": "", "__pregel_read": 2, "user": 1}},
            "User-defined config cannot have LangGraph internal keys under 'configurable': "
            "['__pregel_send', '__pregel_read']. Remove these keys and retry.",
        ),
        *[
            (
                {"recursion_limit": bad},
                "'recursion_limit' runnable config must be a positive integer or None. "
                "Pass a positive integer or None and retry.",
            )
            for bad in (0, -3, True, 2.5, "5")
        ],
        (
            {"max_concurrency": 0},
            "'max_concurrency' runnable config must be a positive integer or None. "
            "Pass a positive integer or None and retry.",
        ),
        *[
            (
                {"tags": bad},
                "'tags' runnable config must be a list of strings or None. Pass a list of strings or None and retry.",
            )
            for bad in (("a",), ["a", 1])
        ],
        *[
            (
                {"metadata": bad},
                "'metadata' runnable config must be a dict with string keys or None. "
                "Pass a dict with string keys or None and retry.",
            )
            for bad in ({1: "a"}, ["a"])
        ],
        ({"run_name": 3}, "'run_name' runnable config must be a string or None. Pass a string or None and retry."),
        (
            {"run_id": 12},
            "'run_id' runnable config must be a valid UUID value or None. Pass a valid UUID or None and retry.",
        ),
        *[
            (
                {"callbacks": bad},
                "'callbacks' runnable config must be callback handlers, a callback manager, or None. "
                "Pass one of these and retry.",
            )
            for bad in (BaseCallbackHandler(), (BaseCallbackHandler(),), [BaseCallbackHandler(), object()])
        ],
        (
            {"run_name": 1, "tags": "x"},
            "'run_name' runnable config must be a string or None. Pass a string or None and retry.",
        ),
    ],
)
async def test_refused_configurations(spans, config, message):
    pipeline = Pipeline([add("a", "x")], state_type=State)
    with pytest.raises(PipelineValueError) as caught:
        await pipeline.invoke({"x": 1}, config=config)
    assert str(caught.value) == message
    assert caught.value.__cause__ is None
    assert spans.names() == []


async def test_an_unparsable_run_id_is_refused_with_its_parse_failure():
    with pytest.raises(PipelineValueError) as caught:
        await Pipeline([add("a", "x")], state_type=State).invoke({}, config={"run_id": "abc"})
    assert isinstance(caught.value.__cause__, ValueError)


async def test_accepted_configuration_reaches_the_graph(caplog):
    run_id = uuid.uuid4()
    config = {
        "run_id": str(run_id),
        "tags": [],
        "metadata": {"k": [1]},
        "run_name": "",
        "recursion_limit": 7,
        "callbacks": CallbackManager([]),
        "configurable": {"user": "u1", "thread_id": "ignored"},
        "thread_id": "t-9",
        "LangGraph_x": 1,
        "tenant": "acme",
    }
    pipeline = Pipeline([capture_config()], state_type=State, recursion_limit=3)
    result = await pipeline.invoke({}, config=config)
    seen = result["seen"]
    assert seen["context"] == {"LangGraph_x": 1, "tenant": "acme"}
    assert seen["config"]["recursion_limit"] == 7
    assert seen["config"]["configurable"]["user"] == "u1"
    assert seen["config"]["configurable"]["thread_id"] == "t-9"
    assert config["run_id"] == str(run_id)  # the caller's dictionary is left alone
    assert any(m.startswith("Runtime context keys {") and "'tenant'" in m for m in caplog.messages)

    caplog.clear()
    result = await pipeline.invoke({}, config={"tenant": "acme"}, context={})
    assert not result["seen"]["context"]  # an empty context reaches the steps as no context
    assert result["seen"]["config"]["recursion_limit"] == 3
    assert not caplog.messages


def _uuid_text(value):
    """Whether `value` is the text of a random UUID, as str(uuid.uuid4()) writes it."""
    parsed = uuid.UUID(value)
    return str(parsed) == value and parsed.version == 4 and parsed.variant == uuid.RFC_4122


@pytest.mark.parametrize(
    "thread_id, config, expected, warning",
    [
        ("t1", {"thread_id": "t2"}, "t1", "Thread ID conflict: explicit argument 't1' overrides config value 't2'."),
        ("t1", {"configurable": {"thread_id": "t1"}}, "t1", None),
        ("", {"thread_id": "t2"}, "t2", None),
        (
            None,
            {"thread_id": "a", "configurable": {"thread_id": "b"}},
            "a",
            "Thread ID conflict: top-level config value 'a' overrides configurable value 'b'.",
        ),
        (
            "t1",
            {"thread_id": "a", "configurable": {"thread_id": "b"}},
            "t1",
            "Thread ID conflict: explicit argument 't1' overrides config value 'a'.",
        ),
        (None, {"thread_id": "", "configurable": {"thread_id": "b"}}, None, None),
        ("  t3 ", {"thread_id": " t3"}, "t3", None),
        (None, {"configurable": {"thread_id": "  c "}}, "c", None),
        (None, None, None, None),
    ],
)
async def test_thread_id_rules(caplog, spans, thread_id, config, expected, warning):
    pipeline = Pipeline([capture_config()], state_type=State)
    caplog.set_level(logging.WARNING)
    result = await pipeline.invoke({}, config=config, thread_id=thread_id)
    used = result["seen"]["config"]["configurable"]["thread_id"]
    if expected is None:
        assert _uuid_text(used)
    else:
        assert used == expected
    assert spans.named(f"pipeline.invoke.pipeline_{id(pipeline)}")[0].attributes["vorl.thread_id"] == used
    conflicts = [m for m in caplog.messages if m.startswith("Thread ID conflict")]
    assert conflicts == ([warning] if warning else [])


async def test_fresh_thread_ids_differ_and_wrong_types_are_refused():
    pipeline = Pipeline([capture_config()], state_type=State)
    first = await pipeline.invoke({})
    second = await pipeline.invoke({})
    assert first["seen"]["config"]["configurable"]["thread_id"] != second["seen"]["config"]["configurable"]["thread_id"]
    for kwargs in ({"thread_id": 5}, {"config": {"thread_id": 5}}):
        with pytest.raises(PipelineTypeError, match="thread_id must be a string"):
            await pipeline.invoke({}, **kwargs)


async def test_state_logs_and_step_outputs():
    pipeline = Pipeline([add("a", "x"), add("b", "x", 10), add("c", "y")], state_type=State)
    result = await pipeline.invoke({"x": 0}, config={"debug_state": True}, include_outputs_from={"b", "c"})
    logs = result["__state_logs__"]
    assert logs and all(isinstance(entry, dict) and "type" in entry for entry in logs)
    assert result["__step_outputs__"] == {"b": [{"x": 11}], "c": [{"y": 1}]}
    assert result["x"] == 11

    plain = await pipeline.invoke({"x": 0}, config={"configurable": {"debug_state": 1}}, include_outputs_from=set())
    assert plain == {"x": 11, "y": 1}
    under_configurable = await pipeline.invoke({"x": 0}, config={"configurable": {"debug_state": True}})
    assert "__state_logs__" in under_configurable


@pytest.mark.parametrize(
    "initial_state, requested, message",
    [
        (
            {"__step_outputs__": {}},
            {"a"},
            "<InternalKeys.STEP_OUTPUTS: '__step_outputs__'> is a reserved internal key and must not appear in "
            "the initial state. Remove it from the initial state and retry.",
        ),
        (
            {"x": 1},
            {"nope"},
            "Unknown nodes in include_outputs_from: ['nope']. Use names of steps that exist in the pipeline and retry.",
        ),
    ],
)
async def test_step_output_requests_are_checked_before_any_step_runs(initial_state, requested, message):
    ran = []
    pipeline = Pipeline([FuncStep("a", lambda s, r, c: ran.append(1))], state_type=State)
    with pytest.raises(PipelineKeyError) as caught:
        await pipeline.invoke(initial_state, include_outputs_from=requested)
    assert str(caught.value) == message
    assert ran == []


async def test_debug_trace_prints_one_line_per_node(capsys):
    pipeline = Pipeline([add("a", "x"), FuncStep("b", lambda s, r, c: None), add("c", "y")], state_type=State)
    pipeline.enable_debug_tracing()
    result = await pipeline.invoke({"x": 1}, include_outputs_from={"a"})
    lines = capsys.readouterr().out.splitlines()
    assert [re.sub(r"duration=\d+ms", "duration=Nms", line) for line in lines] == [
        "[a] state_before={x=int(value=1)} state_after={x=int(value=2)} duration=Nms",
        "[b] state_before={x=int(value=2)} state_after={} duration=Nms",
        "[c] state_before={x=int(value=2)} state_after={y=int(value=1)} duration=Nms",
    ]
    assert result["__step_outputs__"] == {"a": [{"x": 2}]}

    pipeline.disable_debug_tracing()
    await pipeline.invoke({"x": 1})
    assert capsys.readouterr().out == ""


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


def nested(depth):
    value = {}
    for _ in range(depth):
        value = {"inner": value}
    return value


@pytest.mark.parametrize(
    "value", [BadRepr(), nested(100_000), "x" * 10_000_000], ids=["failing-repr", "deeply-nested", "large"]
)
async def test_debug_trace_never_changes_the_outcome_and_stays_bounded(capsys, value):
    pipeline = Pipeline([FuncStep("a", lambda s, r, c: {"y": 1})], state_type=State)
    pipeline.enable_debug_tracing()
    result = await pipeline.invoke({"x": value})
    assert result["y"] == 1 and result["x"] is value
    [line] = capsys.readouterr().out.splitlines()
    assert line.startswith("[a] state_before={x=") and len(line) < 1200


def test_trace_representations_are_cut_at_120_characters():
    pipeline = Pipeline()
    assert pipeline._truncate_repr("a" * 118) == repr("a" * 118)
    assert pipeline._truncate_repr("a" * 119) == repr("a" * 119)[:120] + "..."


STEP_FAILED = "Error in FuncStep 'b' during execution. Check the step inputs and configuration, then retry."


class SlowError(BaseInvokerError, TimeoutError):
    pass


async def _raise_cancelled(state, runtime, config):
    raise asyncio.CancelledError()


@pytest.mark.parametrize(
    "error, expected_type, same_object, message, category",
    [
        (ValueError("bad value"), PipelineRuntimeError, False, STEP_FAILED, "generic"),
        (PipelineValueError("refused"), PipelineValueError, True, "refused", "generic"),
        (PipelineTypeError("wrong type"), PipelineRuntimeError, False, None, "generic"),
        (TimeoutError("too slow"), TimeoutError, True, r"^Pipeline execution timed out: .*too slow$", "timeout"),
        (SlowError("model down"), SlowError, True, r"^LM invocation failed: .*model down$", "invoker_error"),
        (BaseInvokerError("down"), BaseInvokerError, True, r"^LM invocation failed: .*down$", "invoker_error"),
    ],
)
async def test_step_errors_reach_the_caller_classified(spans, error, expected_type, same_object, message, category):
    pipeline = Pipeline([add("a", "x"), fail("b", error)], state_type=State, name="p")
    with pytest.raises(expected_type) as caught:
        await pipeline.invoke({"x": 1})
    raised = caught.value
    assert (raised is error) == same_object
    chain, link = [], raised
    while link is not None:
        chain.append(link)
        link = link.__cause__
    assert error in chain
    if message is None:
        assert str(raised) == str(chain[1])  # a type error becomes a runtime error with its message
    elif message.startswith("^"):
        assert re.match(message, str(raised))
        assert str(raised).count(message[1:].split(":")[0]) == 1
    else:
        assert str(raised) == message
    span = spans.one("pipeline.invoke.p")
    assert span.status.status_code is StatusCode.ERROR
    (event,) = [e for e in span.events if e.name == "vorl.step.error"]
    assert event.attributes["category"] == category


async def test_a_failure_outside_the_steps_is_a_generic_execution_error(spans):
    pipeline = Pipeline([FuncStep("odd", lambda s, r, c: 5)], state_type=State, name="p")
    with pytest.raises(PipelineRuntimeError) as caught:
        await pipeline.invoke({})
    assert str(caught.value) == "Error executing pipeline. Check the step inputs and configuration, then retry."
    assert type(caught.value.__cause__).__name__ == "InvalidUpdateError"


async def test_a_node_raised_cancellation_becomes_a_cancelled_error(spans):
    pipeline = Pipeline([FuncStep("boom", _raise_cancelled)], state_type=State, name="p")
    with pytest.raises(asyncio.CancelledError) as caught:
        await pipeline.invoke({})
    assert isinstance(caught.value.__cause__, NodeCancelledError)
    assert "boom" in str(caught.value)


async def test_cancelling_the_invoking_task_ends_it_cancelled(spans):
    started = asyncio.Event()

    async def wait_forever(state, runtime, config):
        started.set()
        await asyncio.Event().wait()

    pipeline = Pipeline([FuncStep("wait", wait_forever)], state_type=State, name="p", fallback=add("fb", "x"))
    task = asyncio.create_task(pipeline.invoke({}))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    (event,) = [e for e in spans.one("pipeline.invoke.p").events if e.name == "vorl.step.error"]
    assert event.attributes["category"] == "cancelled"


@pytest.mark.parametrize("nesting", ["step_calling_invoke", "subgraph_step"])
async def test_a_timeout_leaving_a_nested_pipeline_is_the_raised_object_with_the_category_message_once(nesting):
    timeout = TimeoutError("too slow")
    inner = Pipeline([fail("slow", timeout)], state_type=State, name="inner")
    nest = (FuncStep("nest", lambda s, r, c: inner.invoke({})) if nesting == "step_calling_invoke"
            else SubgraphStep("nest", inner))
    outer = Pipeline([nest], state_type=State, name="outer")
    with pytest.raises(TimeoutError) as caught:
        await outer.invoke({})
    assert caught.value is timeout
    assert str(timeout).count("Pipeline execution timed out: ") == 1 and str(timeout).endswith("too slow")


async def test_fallback_recovers_a_failed_step_and_the_run_goes_on(capsys):
    recovered = FuncStep("recover", lambda state, runtime, config: {"y": 100, "seen": {"context": runtime.context}})
    pipeline = Pipeline(
        [add("a", "x"), fail("b", ValueError("broken")), add("c", "z")],
        state_type=State,
        fallback=recovered,
        catch=(ValueError,),
    )
    result = await pipeline.invoke({"x": 0}, context={"user": "u"}, include_outputs_from={"b", "c"})
    assert result["x"] == 1 and result["y"] == 100 and result["z"] == 1
    assert result["seen"] == {"context": None}  # the fallback runs without the run's context
    assert result["__step_outputs__"] == {"b": [{"y": 100, "seen": {"context": None}}], "c": [{"z": 1}]}

    pipeline.enable_debug_tracing()
    await pipeline.invoke({"x": 0})
    names = [line.split("]")[0][1:] for line in capsys.readouterr().out.splitlines()]
    assert names == ["a", "b", "c"]


class TwoBranches(BasePipelineStep):
    """Two parallel nodes, "left" failing and "right" writing y; the next step waits for both."""

    async def execute(self, state, runtime, config=None):
        return None

    def add_to_graph(self, graph, previous_endpoints, retry_policy=None):
        async def left(state):
            raise ValueError("left broke")

        async def right(state):
            return {"y": 2}

        for name, node in (("left", left), ("right", right)):
            graph.add_node(name, node)
            for endpoint in previous_endpoints:
                graph.add_edge(endpoint, name)
        return ["left", "right"]


async def test_fallback_of_a_joined_branch_lets_the_join_run():
    pipeline = Pipeline(
        [TwoBranches("fork"), add("join", "z")], state_type=State, fallback=add("recover", "x", 5), catch=(ValueError,)
    )
    assert await pipeline.invoke({"x": 0}) == {"x": 5, "y": 2, "z": 1}


@pytest.mark.parametrize(
    "error, catch, expected",
    [
        (KeyError("k"), (ValueError,), PipelineRuntimeError),
        (asyncio.CancelledError(), (Exception,), asyncio.CancelledError),
    ],
)
async def test_fallback_leaves_failures_outside_its_filter_and_cancellations(error, catch, expected):
    ran = []
    pipeline = Pipeline(
        [fail("b", error)],
        state_type=State,
        fallback=FuncStep("recover", lambda s, r, c: ran.append(1)),
        catch=catch,
    )
    with pytest.raises(expected):
        await pipeline.invoke({})
    assert ran == []


async def test_fallback_handler_contract():
    pipeline = Pipeline([add("a", "x")], state_type=State, fallback=add("fb", "x"), catch=(ValueError,))
    with pytest.raises(PipelineValueError, match="Pipeline error handler invoked without an explicit error."):
        await pipeline._pipeline_error_handler(add("fb", "x"), {}, None)
    uncaught = KeyError("k")
    with pytest.raises(KeyError) as raised:  # called outside a graph run, it raises the node's exception itself
        await pipeline._pipeline_error_handler(add("fb", "x"), {}, NodeError(node="a", error=uncaught), {})
    assert raised.value is uncaught
    wrapped = PipelineRuntimeError("wrapped")
    wrapped.__cause__ = ValueError("inner")
    loop_a, loop_b = RuntimeError("a"), RuntimeError("b")
    loop_a.__cause__, loop_b.__cause__ = loop_b, loop_a
    implicit = RuntimeError("implicit")
    implicit.__context__ = ValueError("context only")
    assert pipeline._matches_catch_filter(wrapped)
    assert not pipeline._matches_catch_filter(loop_a)
    assert not pipeline._matches_catch_filter(implicit)
    cancelled = PipelineRuntimeError("wrapped cancel")
    cancelled.__cause__ = asyncio.CancelledError()
    pipeline.catch = (Exception,)
    assert not pipeline._matches_catch_filter(cancelled)
    assert not pipeline._matches_catch_filter(NodeCancelledError("n"))


async def test_a_cached_pipeline_refuses_run_time_interrupts_and_skips_its_span_on_a_hit(spans, caplog):
    from vorl_datastore.cache import InMemoryCache
    from vorl_pipeline.types import CacheConfig

    runs = []
    pipeline = Pipeline(
        [FuncStep("count", lambda s, r, c: runs.append(1) or {"x": len(runs)})],
        state_type=State,
        name="cached",
        cache=CacheConfig(store=InMemoryCache()),
    )
    with pytest.raises(PipelineValueError, match="^Pipeline caching is inherently incompatible with runtime interrupts."):
        await pipeline.invoke({}, interrupt_before="*", trace_config={"bad": object()})
    assert await pipeline.invoke({"x": 0}, interrupt_before=[], trace_attributes={"team": "core"}) == {"x": 1}
    assert await pipeline.invoke({"x": 0}) == {"x": 1}
    assert runs == [1]
    (span,) = spans.named("pipeline.invoke.cached")
    assert "team" not in span.attributes
    assert any(m.startswith("trace_attributes is ignored when pipeline caching is enabled") for m in caplog.messages)


@pytest.mark.parametrize(
    "options",
    [{}, {"config": {"debug_state": True}}, {"include_outputs_from": {"quiet"}}, {"tracing": True}],
    ids=["plain", "debug_state", "step_outputs", "debug_trace"],
)
async def test_a_run_whose_state_holds_no_values_returns_an_empty_state(options):
    options = dict(options)
    pipeline = Pipeline([FuncStep("quiet", lambda s, r, c: None)], state_type=State)
    if options.pop("tracing", False):
        pipeline.enable_debug_tracing()
    result = await pipeline.invoke({}, **options)
    assert {key: value for key, value in result.items() if key not in ("__state_logs__", "__step_outputs__")} == {}
    if "config" in options:
        assert isinstance(result["__state_logs__"], list)


async def test_invoke_runs_a_subclass_own_invoke_impl():
    seen = []

    class Audited(Pipeline):
        async def _invoke_impl(self, initial_state=None, config=None, thread_id=None, **kwargs):
            seen.append((initial_state, thread_id, kwargs["context"]))
            return await super()._invoke_impl(initial_state, config, thread_id, **kwargs)

    pipeline = Audited([add("a", "x")], state_type=State)
    assert await pipeline.invoke({"x": 1}, thread_id="t", context={"c": 1}) == {"x": 2}
    assert seen == [({"x": 1}, "t", {"c": 1})]
    assert await Pipeline([add("a", "x")], state_type=State).invoke({"x": 1}) == {"x": 2}
