"""A run that reaches its recursion limit fails naming the limit it ran with and how to raise it."""

import re
from typing import TypedDict

import pytest
from langgraph.errors import GraphRecursionError

from vorl_pipeline.exceptions import PipelineRuntimeError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import subgraph, transform, while_do


class Count(TypedDict, total=False):
    n: int


def counting_loop(passes):
    """A do-while loop of `passes` passes, each a few graph steps."""
    body = transform(lambda data: data["n"] + 1, input_states=["n"], output_state="n", name="count")
    return while_do(body, lambda data: data["n"] < passes, name="loop")


def limit_message(pipeline, limit):
    return (f"Pipeline '{pipeline}' reached its recursion limit of {limit} graph steps without finishing: a loop or a jump ran more "
            'often than that. Raise the limit with Pipeline(..., recursion_limit=...) or with invoke(config={'
            '"recursion_limit": ...}), or make the loop end sooner, and retry.')


# (pipeline settings, run configuration, the limit the run had)
LIMITS = {
    "the pipeline's default": ({}, None, 30),
    "the pipeline's own": ({"recursion_limit": 12}, None, 12),
    "the run configuration's": ({"recursion_limit": 12}, {"recursion_limit": 17}, 17),
}


@pytest.mark.parametrize("settings, config, limit", LIMITS.values(), ids=LIMITS.keys())
async def test_the_error_names_the_limit_and_how_to_raise_it(settings, config, limit):
    pipeline = Pipeline([counting_loop(20)], state_type=Count, name="counter", **settings)
    with pytest.raises(PipelineRuntimeError, match=f"^{re.escape(limit_message('counter', limit))}$") as info:
        await pipeline.invoke({"n": 0}, config=config)
    assert isinstance(info.value.__cause__, GraphRecursionError)
    assert f"Recursion limit of {limit} reached" in str(info.value.__cause__)


@pytest.mark.parametrize("raised", [{"settings": {"recursion_limit": 100}}, {"config": {"recursion_limit": 100}}],
                         ids=["pipeline", "run configuration"])
async def test_raising_the_limit_as_the_message_says_lets_the_loop_finish(raised):
    pipeline = Pipeline([counting_loop(20)], state_type=Count, **raised.get("settings", {}))
    assert await pipeline.invoke({"n": 0}, config=raised.get("config")) == {"n": 20}


async def test_a_nested_pipeline_that_reaches_its_limit_is_named_with_its_own_limit():
    inner = Pipeline([counting_loop(20)], state_type=Count, name="inner", recursion_limit=14)
    outer = Pipeline([subgraph(inner, name="nest")], state_type=Count, name="outer", recursion_limit=200)
    with pytest.raises(PipelineRuntimeError) as info:
        await outer.invoke({"n": 0})
    chain = []
    error = info.value
    while error is not None:
        chain.append(error)
        error = error.__cause__
    assert limit_message("inner", 14) in [str(error) for error in chain]
    assert isinstance(chain[-1], GraphRecursionError)
