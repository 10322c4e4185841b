"""Retry settings of the core library converted into LangGraph retry policies."""

import subprocess
import sys
from types import SimpleNamespace
from typing import TypedDict

import pytest
from langgraph.graph import END, START, StateGraph
from langgraph.types import RetryPolicy
from vorl_core.retry import BASE_EXPONENTIAL_BACKOFF, RetryConfig

from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineTypeError
from vorl_pipeline.utils import retry_converter
from vorl_pipeline.utils.retry_converter import retry_config_to_langgraph_policy


def test_none_gives_no_policy():
    assert retry_config_to_langgraph_policy(None) is None


@pytest.mark.parametrize(("max_retries", "attempts"), [(3, 4), (0, 1), (-2, 1)])
def test_policy_fields(max_retries, attempts):
    config = SimpleNamespace(
        max_retries=max_retries, base_delay=0.5, max_delay=7.0, jitter=False, retry_on_exceptions=(KeyError,)
    )
    policy = retry_config_to_langgraph_policy(config)
    assert isinstance(policy, RetryPolicy)
    assert (policy.initial_interval, policy.max_interval, policy.max_attempts, policy.jitter) == (0.5, 7.0, attempts, False)
    assert policy.backoff_factor == BASE_EXPONENTIAL_BACKOFF


def test_equal_settings_give_equal_policies_and_timeout_is_ignored():
    first = retry_config_to_langgraph_policy(RetryConfig(timeout=1, retry_on_exceptions=(ValueError,)))
    second = retry_config_to_langgraph_policy(RetryConfig(timeout=9, retry_on_exceptions=(ValueError,)))
    assert first == second and hash(first) == hash(second)
    assert first != retry_config_to_langgraph_policy(RetryConfig(retry_on_exceptions=(KeyError,)))


def test_backoff_is_the_module_constant_read_at_call_time(monkeypatch):
    monkeypatch.setattr(retry_converter, "BASE_EXPONENTIAL_BACKOFF", 5.0)
    assert retry_config_to_langgraph_policy(RetryConfig()).backoff_factor == 5.0


@pytest.mark.parametrize(
    ("given", "classes"),
    [
        (ValueError, (ValueError,)),
        ((ValueError, KeyError), (ValueError, KeyError)),
        ([KeyError], (KeyError,)),
        ((), ()),
    ],
)
def test_exceptions_are_normalised_to_a_tuple(given, classes):
    config = SimpleNamespace(max_retries=1, base_delay=0, max_delay=0, jitter=False, retry_on_exceptions=given)
    assert retry_config_to_langgraph_policy(config).retry_on.exceptions == classes


@pytest.mark.parametrize("given", [None, "ValueError", ValueError("x"), (ValueError, 3), int, lambda e: True])
def test_other_exception_settings_are_refused_at_conversion(given):
    config = SimpleNamespace(max_retries=1, base_delay=0, max_delay=0, jitter=False, retry_on_exceptions=given)
    with pytest.raises(PipelineTypeError) as info:
        retry_config_to_langgraph_policy(config)
    assert info.value.args[0].startswith("retry_on_exceptions must be an exception class or a tuple of exception classes")
    assert info.value.args[0].endswith(". Pass exception classes and retry.")


def chained(error, cause=None, original=None):
    error.__cause__ = cause
    if original is not None:
        error.original_error = original
    return error


@pytest.mark.parametrize(
    ("error", "matches"),
    [
        (ValueError(), True),
        (KeyError(), False),
        (chained(PipelineRuntimeError("wrapped"), cause=ValueError()), True),
        (chained(RuntimeError(), original=chained(TypeError(), cause=ValueError())), True),
        (chained(RuntimeError(), cause=KeyError()), False),
    ],
)
def test_retry_on_follows_the_cause_chain(error, matches):
    policy = retry_config_to_langgraph_policy(RetryConfig(retry_on_exceptions=(ValueError,)))
    assert policy.retry_on(error) is matches


def test_a_cyclic_chain_ends():
    first, second = RuntimeError(), KeyError()
    first.__cause__, second.__cause__ = second, first
    assert retry_config_to_langgraph_policy(RetryConfig(retry_on_exceptions=(ValueError,))).retry_on(first) is False


class Count(TypedDict):
    n: int


@pytest.mark.parametrize(
    ("raised", "runs"),
    [
        (lambda: ValueError("flaky"), 3),
        (lambda: chained(PipelineRuntimeError("handled"), cause=ValueError("flaky")), 3),
        (lambda: KeyError("not retried"), 1),
    ],
)
async def test_a_failing_node_runs_max_retries_plus_one_times(raised, runs):
    calls = []

    def node(state):
        calls.append(1)
        raise raised()

    policy = retry_config_to_langgraph_policy(
        RetryConfig(max_retries=2, base_delay=0, jitter=False, retry_on_exceptions=(ValueError,))
    )
    graph = StateGraph(Count)
    graph.add_node("node", node, retry_policy=policy)
    graph.add_edge(START, "node")
    graph.add_edge("node", END)
    with pytest.raises(Exception):
        await graph.compile().ainvoke({"n": 0})
    assert len(calls) == runs


def test_names_bound_at_load():
    assert retry_converter.RetryConfig is RetryConfig
    assert retry_converter.RetryPolicy is RetryPolicy
    assert retry_config_to_langgraph_policy.__signature__.parameters["retry_config"].annotation == RetryConfig | None


def test_falls_back_to_the_older_core_location():
    code = (
        "import sys, vorl_core.utils.retry as old;"
        "sys.modules['vorl_core.retry'] = None;"
        "from vorl_pipeline.utils import retry_converter as r;"
        "print(r.RetryConfig is old.RetryConfig, r.BASE_EXPONENTIAL_BACKOFF == old.BASE_EXPONENTIAL_BACKOFF)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["True", "True"]
