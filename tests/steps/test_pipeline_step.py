"""The step base: construction, graph integration, retries, caching, exclusions and composition."""

import logging
import sys
from typing import Any, TypedDict

import pytest
from langgraph.graph import START, StateGraph
from vorl_core.retry import RetryConfig
from vorl_datastore.cache import InMemoryCache

from vorl_pipeline.exceptions import PipelineNotImplementedError, PipelineRuntimeError
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.step_error_handler import FallbackStepErrorHandler, KeepStepErrorHandler, RaiseStepErrorHandler
from vorl_pipeline.types import CacheConfig

from step_fixtures import AddOne, Failing, State, run_steps

FAST_RETRY = dict(base_delay=0, max_delay=0, jitter=False)


def test_module_constants():
    from vorl_pipeline.steps import pipeline_step

    assert (
        pipeline_step.STEP_LOG_SUMMARY_MAX_LENGTH,
        pipeline_step.STEP_LOG_SUMMARY_MAX_ITEMS,
        pipeline_step.STEP_LOG_VALUE_PREVIEW_LENGTH,
        pipeline_step.LANGGRAPH_CONFIG_PREFIX,
    ) == (512, 20, 48, "langgraph_")


def test_step_built_with_a_name_only(caplog):
    caplog.set_level(logging.DEBUG, logger="plain")
    step, other = AddOne("plain"), AddOne("other")
    assert isinstance(step.error_handler, RaiseStepErrorHandler)
    assert step.error_handler is not other.error_handler
    assert (step.retry_policy, step.cache_store, step.is_cache_enabled, step.is_excluded) == (None, None, False, False)
    assert (step.input_state_keys, step.output_state_keys, step.get_mermaid_diagram()) == (None, None, "")
    assert step._logger.name == "plain"
    assert [r.getMessage() for r in caplog.records if r.name == "plain"] == ["Step 'plain' marked as excluded: False"]


def test_abstract_execute():
    class NoExecute(BasePipelineStep):
        pass

    class Deferring(BasePipelineStep):
        async def execute(self, state, runtime, config=None):
            return await super().execute(state, runtime, config)

    with pytest.raises(TypeError):
        NoExecute("incomplete")
    with pytest.raises(TypeError):
        BasePipelineStep("base")
    context = Deferring("defer")._get_error_context(ValueError("x"), {"count": 1})
    assert (context.step_type, context.step_name, context.operation) == ("Deferring", "defer", "execution")


async def test_base_execute_raises_not_implemented():
    class Deferring(BasePipelineStep):
        async def execute(self, state, runtime, config=None):
            return await super().execute(state, runtime, config)

    with pytest.raises(PipelineNotImplementedError) as raised:
        await Deferring("defer").invoke({}, None)
    assert str(raised.value) == PipelineNotImplementedError.default_message


@pytest.mark.parametrize(
    ("retry_config", "warnings", "max_attempts"),
    [
        (RetryConfig(max_retries=2), 0, 3),
        (RetryConfig(max_retries=0, timeout=0), 0, 1),
        (RetryConfig(max_retries=1, timeout=2.5), 1, 2),
    ],
    ids=["no-timeout", "zero-timeout", "timeout"],
)
def test_retry_config_becomes_a_policy_and_timeout_warns(caplog, retry_config, warnings, max_attempts):
    step = AddOne("retrying", retry_config=retry_config)
    assert step.retry_policy.max_attempts == max_attempts
    messages = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert messages == ["Timeout is not supported. This configuration will be ignored."] * warnings


def test_add_to_graph_adds_one_node_with_the_effective_policy():
    from langgraph.types import RetryPolicy

    own, imposed = RetryPolicy(max_attempts=2), RetryPolicy(max_attempts=5)
    graph = StateGraph(State)
    plain, with_policy = AddOne("plain"), AddOne("with_policy")
    with_policy.retry_policy = own
    assert plain.add_to_graph(graph, []) == ["plain"]
    assert with_policy.add_to_graph(graph, ["plain"]) == ["with_policy"]
    AddOne("imposed").add_to_graph(graph, [START], retry_policy=imposed)
    other_graph = StateGraph(State)
    with_policy.add_to_graph(other_graph, [], retry_policy=imposed)
    assert other_graph.nodes["with_policy"].retry_policy is imposed
    assert graph.nodes["plain"].retry_policy is None
    assert graph.nodes["with_policy"].retry_policy is own
    assert graph.nodes["imposed"].retry_policy is imposed
    assert graph.edges == {("plain", "with_policy"), (START, "imposed")}


async def test_subclass_runs_as_a_langgraph_node():
    assert await run_steps(AddOne("one"), AddOne("two"), state={"count": 5}) == {"count": 7}


@pytest.mark.parametrize(
    ("failures", "handler", "runs", "outcome"),
    [
        (2, None, 3, {"count": 1}),
        (5, None, 3, PipelineRuntimeError),
        (5, KeepStepErrorHandler(), 1, {"count": 0}),
    ],
    ids=["recovers", "exhausted", "absorbed-not-retried"],
)
async def test_retry_policy_reruns_the_whole_wrapper(spans, failures, handler, runs, outcome):
    step = Failing(
        "flaky", ConnectionError, failures=failures, error_handler=handler,
        retry_config=RetryConfig(max_retries=2, **FAST_RETRY),
    )
    if isinstance(outcome, dict):
        assert await run_steps(step, state={"count": 0}) == outcome
    else:
        with pytest.raises(outcome):
            await run_steps(step, state={"count": 0})
    assert step.runs == runs
    assert [s.name for s in spans.get_finished_spans()] == ["pipeline.step.flaky"] * runs


class RecordingCache(InMemoryCache):
    def __init__(self):
        super().__init__()
        self.requests = []

    def cache(self, *, key_func=None, name=None):
        self.requests.append((key_func, name))
        return super().cache(key_func=key_func, name=name)


def key_by_count(state, runtime, config=None):
    return str(state.get("count"))


@pytest.mark.parametrize(("name", "expected"), [(None, "step_cached"), ("", "step_cached"), ("mine", "mine")])
def test_cache_naming(name, expected):
    store = RecordingCache()
    step = AddOne("cached", cache=CacheConfig(store=store, name=name, key_func=key_by_count))
    assert step.cache_store is store and step.is_cache_enabled
    assert store.requests == [(key_by_count, expected)]


def test_cache_needs_the_datastore_package(monkeypatch):
    # blocked where every lookup sees it (a patched find_spec misses the package's cached one)
    monkeypatch.setitem(sys.modules, "vorl_datastore", None)
    store = RecordingCache()
    with pytest.raises(ModuleNotFoundError, match=r"'vorl_datastore' is not installed\. Install it with `pip install 'vorl_pipeline\[cache\]'`") as raised:
        AddOne("cached", cache=CacheConfig(store=store))
    assert "'cache'" in str(raised.value.__cause__) and store.requests == []


async def test_cache_hit_skips_the_node_and_its_span(spans):
    class Counting(AddOne):
        runs = 0

        async def execute(self, state, runtime, config=None):
            type(self).runs += 1
            return await super().execute(state, runtime, config)

    step = Counting("cached", cache=CacheConfig(store=InMemoryCache(), key_func=key_by_count))
    assert await step.invoke({"count": 1}, None) == {"count": 2}
    assert await step.execute_direct({"count": 1}, None) == {"count": 2}
    assert await run_steps(step, state={"count": 1}) == {"count": 2}
    assert Counting.runs == 1
    assert len(spans.get_finished_spans()) == 1


async def test_handler_updates_are_not_cached():
    step = Failing(
        "fails", lambda: ValueError("bad"),
        error_handler=FallbackStepErrorHandler(lambda e, s, r, c: {"answer": "fallback"}),
        cache=CacheConfig(store=InMemoryCache(), key_func=key_by_count),
    )
    for _ in range(2):
        assert await step.invoke({"count": 1}, None) == {"answer": "fallback"}
    assert step.runs == 2


async def test_overridden_node_function_is_the_one_cached():
    class OwnNode(AddOne):
        async def _node_func(self, state, runtime, config=None):
            return {"text": "own node"}

    step = OwnNode("own", cache=CacheConfig(store=InMemoryCache(), key_func=key_by_count))
    assert await step.invoke({"count": 1}, None) == {"text": "own node"}


class Question(TypedDict, total=False):
    question: Any
    other: int
    answer: Any


def counted_answer(calls):
    def answer(data):
        calls.append(data)
        return f"answer to {data['q']!r}"

    return answer


async def test_a_cache_without_key_func_hits_on_the_same_resolved_inputs_inside_a_graph_run():
    from vorl_pipeline.pipeline.pipeline import Pipeline
    from vorl_pipeline.steps.state_operator_step import StateOperatorStep

    calls = []
    step = StateOperatorStep(
        "answer", input_map={"q": "question"}, output_state="answer", operation=counted_answer(calls),
        cache=CacheConfig(store=InMemoryCache()),
    )
    pipeline = Pipeline([step], state_type=Question)
    first = await pipeline.invoke({"question": "why", "other": 1})
    again = await pipeline.invoke({"question": "why", "other": 2})  # a key the step does not read
    other = await pipeline.invoke({"question": "how", "other": 1})
    assert (first["answer"], again["answer"], other["answer"]) == ("answer to 'why'", "answer to 'why'", "answer to 'how'")
    assert calls == [{"q": "why"}, {"q": "how"}]


async def test_a_step_without_an_input_map_is_keyed_by_the_whole_state():
    class Counting(AddOne):
        runs = 0

        async def execute(self, state, runtime, config=None):
            type(self).runs += 1
            return await super().execute(state, runtime, config)

    step = Counting("counted", cache=CacheConfig(store=InMemoryCache()))
    for count in (1, 1, 2):
        assert await run_steps(step, state={"count": count}) == {"count": count + 1}
    assert Counting.runs == 2


async def test_inputs_without_a_stable_key_run_uncached_with_one_warning(caplog):
    from vorl_pipeline.steps.state_operator_step import StateOperatorStep

    calls = []
    step = StateOperatorStep(
        "answer", input_map={"q": "question"}, output_state="answer", operation=counted_answer(calls),
        cache=CacheConfig(store=InMemoryCache()),
    )
    unkeyable = object()
    for _ in range(2):
        assert await step.invoke({"question": unkeyable}, None) == {"answer": f"answer to {unkeyable!r}"}
    assert len(calls) == 2
    assert len([r for r in caplog.records if "no stable cache key" in r.getMessage()]) == 1


def test_exclusions_follow_the_set_exactly(caplog):
    from vorl_pipeline.exclusions.exclusion_set import ExclusionSet

    caplog.set_level(logging.DEBUG, logger="retrieve")
    step = AddOne("retrieve")
    step.apply_exclusions(ExclusionSet(excluded_paths={"retrieve"}))
    assert step.is_excluded is True
    step.apply_exclusions(ExclusionSet(excluded_paths={"retrieve.child", "retriever"}))
    assert step.is_excluded is False
    step.is_excluded = False
    assert [r.getMessage() for r in caplog.records if r.name == "retrieve"] == [
        "Step 'retrieve' marked as excluded: False",
        "Step 'retrieve' marked as excluded: True",
        "Step 'retrieve' marked as excluded: False",
        "Step 'retrieve' marked as excluded: False",
    ]


class TestComposition:
    @pytest.fixture(autouse=True)
    def pipeline_class(self):
        module = pytest.importorskip("vorl_pipeline.pipeline.pipeline")
        return module.Pipeline

    @pytest.mark.parametrize(
        ("compose", "order"),
        [
            (lambda a, b: a | b, "ab"),
            (lambda a, b: a << b, "ab"),
            (lambda a, b: a >> b, "ba"),
        ],
        ids=["bar", "left-shift", "right-shift"],
    )
    def test_two_steps(self, compose, order):
        steps = {"a": AddOne("a"), "b": AddOne("b")}
        assert compose(steps["a"], steps["b"]).steps == [steps[name] for name in order]

    def test_step_bar_pipeline_keeps_its_state_type(self, pipeline_class):
        x, y, a = AddOne("x"), AddOne("y"), AddOne("a")
        tail = pipeline_class([x, y], state_type=State)
        combined = a | tail
        assert combined.steps == [a, x, y] and combined.state_type is State
        assert tail.steps == [x, y]

    @pytest.mark.parametrize(
        ("compose", "own_side"),
        [(lambda a, p: a << p, "left"), (lambda a, p: a >> p, "right")],
        ids=["left-shift", "right-shift"],
    )
    def test_step_and_pipeline_go_through_the_pipeline_left_shift(self, pipeline_class, monkeypatch, compose, own_side):
        joined = []
        monkeypatch.setattr(pipeline_class, "__lshift__", lambda left, right: joined.append((left, right)) or "joined")
        a, other = AddOne("a"), pipeline_class([AddOne("x")], state_type=State)
        assert compose(a, other) == "joined"
        [(left, right)] = joined
        own, given = (left, right) if own_side == "left" else (right, left)
        assert given is other
        assert own.steps == [a] and own.state_type is State

    @pytest.mark.parametrize("compose", [lambda a: a | 3, lambda a: a << "x", lambda a: a >> None])
    def test_unsupported_operand(self, compose):
        with pytest.raises(TypeError):
            compose(AddOne("a"))
