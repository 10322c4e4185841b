"""A pipeline given no state type whose schema inference gives up runs on the preset state type, and says once which
input keys that state type drops."""

import logging
import re
from typing import Any, TypedDict

import pytest

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import if_else, interrupt, log, no_op, transform, try_catch

DROPPED = re.compile(r"^Pipeline 'p' runs on its preset state type RAGState: no state_type was given and a step "
                     r"declares no state keys to infer one from\. That state type drops the input keys (?P<keys>.*)\. "
                     r"Pass a state_type that holds every key the pipeline uses, or infer_schema=True to learn which "
                     r"step declares no keys\.$")


def dropped_keys(caplog):
    """The key lists of the warnings, in order."""
    return [match["keys"] for match in map(DROPPED.match, caplog.messages) if match]


def count():
    return transform(lambda data: 1, output_state="n", name="count")


# Steps that declare no state keys: inference gives up on each of them.
UNDECLARED = {
    "log": lambda: log("hello", name="say"),
    "conditional": lambda: if_else(lambda data: True, no_op("yes"), no_op("no"), name="choose"),
    "try-catch": lambda: try_catch(no_op("body"), name="guarded"),
    "interrupt": lambda: interrupt("Go on?", name="ask"),
    "transform without input_states": lambda: transform(lambda data: 2, output_state="m", name="shape"),
}


@pytest.mark.parametrize("make", UNDECLARED.values(), ids=UNDECLARED.keys())
async def test_the_dropped_input_keys_are_named_once(caplog, make):
    caplog.set_level(logging.WARNING)
    pipeline = Pipeline([make(), count()], name="p")
    result = await pipeline.invoke({"x": 1, "user_query": "q", "b": 2}, thread_id="t1")
    assert "x" not in result and "b" not in result  # the fallback is kept
    assert dropped_keys(caplog) == ["'b', 'x'"]
    await pipeline.invoke({"x": 3, "b": 4}, thread_id="t2")
    assert dropped_keys(caplog) == ["'b', 'x'"]
    await pipeline.invoke({"x": 5, "y": 6}, thread_id="t3")
    assert dropped_keys(caplog) == ["'b', 'x'", "'y'"]


class Own(TypedDict, total=False):
    x: Any
    n: Any


# Pipelines that keep the caller's keys, or that chose the preset state type themselves: no warning.
KEPT = {
    "a state type": lambda: Pipeline([log("hello"), count()], state_type=Own, name="p"),
    "an input type": lambda: Pipeline([log("hello"), count()], input_type=Own, name="p"),
    "inference off": lambda: Pipeline([log("hello"), count()], infer_schema=False, name="p"),
    "every step declares its keys": lambda: Pipeline(
        [transform(lambda data: data["x"], input_states=["x"], output_state="n")], name="p"),
}


@pytest.mark.parametrize("make", KEPT.values(), ids=KEPT.keys())
async def test_no_warning_where_no_fallback_drops_them(caplog, make):
    caplog.set_level(logging.WARNING)
    await make().invoke({"x": 1})
    assert not dropped_keys(caplog)


async def test_input_keys_of_the_preset_state_type_give_no_warning(caplog):
    caplog.set_level(logging.WARNING)
    await Pipeline([log("hello"), count()], name="p").invoke({"user_query": "q", "history": []})
    assert not dropped_keys(caplog)


async def test_the_named_keys_are_redacted(caplog):
    caplog.set_level(logging.WARNING)
    await Pipeline([log("hello"), count()], name="p").invoke({"password=hunter2": 1})
    assert dropped_keys(caplog) == ["'password=***'"]
    assert "hunter2" not in caplog.text
