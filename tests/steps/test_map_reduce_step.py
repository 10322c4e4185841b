"""MapReduceStep: fan-out of the inputs, concurrent map calls, ordered reduction, failures."""

import asyncio
import threading
from typing import Any, TypedDict

import pytest
from vorl_core import Component

from concurrency_probe import Probe, unretrieved_task_errors
from vorl_pipeline.exceptions import PipelineKeyError, PipelineRuntimeError, PipelineTypeError, PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.map_reduce_step import MapReduceStep
from vorl_pipeline.types import Group, Val


class State(TypedDict, total=False):
    x: Any
    y: Any
    z: Any
    w: Any
    out: Any


async def run(step, state, context=None):
    return (await Pipeline([step], state_type=State).invoke(state, context=context))["out"]


def rows(item):
    return dict(item)


WORKED = {"a": "x", "b": "y", "c": "z", "s": "w"}


@pytest.mark.parametrize(
    "input_map, state, expected",
    [
        (WORKED, {"x": [1, 2, 3], "y": [4, 5, 6], "z": [7, 8, 9], "w": 10},
         [{"a": 1, "b": 4, "c": 7, "s": 10}, {"a": 2, "b": 5, "c": 8, "s": 10}, {"a": 3, "b": 6, "c": 9, "s": 10}]),
        (WORKED, {"x": [1, 2, 3], "y": (4, 5, 6), "z": [7, 8, 9], "w": 10},
         [{"a": 1, "b": 4, "c": 7, "s": 10}, {"a": 2, "b": 5, "c": 8, "s": 10}, {"a": 3, "b": 6, "c": 9, "s": 10}]),
        ({"a": "x", "s": Group("w")}, {"x": [1, 2], "w": [10, 11]}, [{"a": 1, "s": [10, 11]}, {"a": 2, "s": [10, 11]}]),
        ({"s": "w"}, {"w": 10}, [{"s": 10}]),
        ({"a": Val([1, 2]), "g": Group(Val([3])), "t": "x"}, {"x": "text"},
         [{"a": 1, "g": [3], "t": "text"}, {"a": 2, "g": [3], "t": "text"}]),
        ({"s": "y", "d": "z", "m": "missing"}, {"y": {1, 2}, "z": {"k": [1]}}, [{"s": {1, 2}, "d": {"k": [1]}, "m": None}]),
        ({"a": "x", "b": "y"}, {"x": [], "y": ()}, []),
        (None, {"x": [1]}, [{}]),
    ],
    ids=["worked", "tuple", "group", "no-fan-out", "literals", "whole-values", "empty", "no-input-map"],
)
async def test_inputs_fan_out_by_position(input_map, state, expected):
    assert await run(MapReduceStep("mr", "out", rows, input_map=input_map, use_thread=False), state) == expected


async def test_results_keep_item_order_whoever_finishes_last():
    async def slow_first(item):
        await asyncio.sleep(0.01 * (3 - item["a"]))
        return f"r{item['a']}"

    reduced = []

    def reduce(results):
        reduced.append(results)
        return "+".join(results)

    step = MapReduceStep("mr", "out", slow_first, reduce, input_map={"a": "x"})
    assert await run(step, {"x": [1, 2, 3]}) == "r1+r2+r3"
    assert reduced == [["r1", "r2", "r3"]]


async def test_lengths_must_agree_before_any_call():
    calls = []
    step = MapReduceStep("mr", "out", calls.append, input_map=WORKED)
    with pytest.raises(PipelineValueError) as raised:
        await run(step, {"x": [1, 2, 3], "y": [4, 5, 6], "z": [7, 8], "w": 10})
    assert str(raised.value) == (
        "All fan-out iterable inputs must have the same length. Found lengths: [3, 3, 2]. "
        "Pass iterables of equal length and retry."
    )
    assert calls == []


async def test_a_missing_group_lookup_is_refused_but_a_plain_one_is_none():
    step = MapReduceStep("mr", "out", rows, input_map={"docs": Group("documents"), "q": "query"})
    with pytest.raises(PipelineKeyError) as raised:
        await run(step, {})
    assert str(raised.value) == (
        "Missing grouped input keys in state/config: ['documents']. Add these keys to the state or config and retry."
    )
    assert await run(step, {}, context={"documents": [1, 2]}) == [{"docs": [1, 2], "q": None}]


@pytest.mark.parametrize("use_thread, on_loop", [(True, False), (False, True)])
async def test_sync_map_functions_run_in_worker_threads_unless_told_otherwise(use_thread, on_loop):
    loop_thread = threading.get_ident()
    step = MapReduceStep("mr", "out", lambda item: threading.get_ident() == loop_thread, input_map={"a": "x"},
                         use_thread=use_thread)
    assert await run(step, {"x": [1, 2]}) == [on_loop, on_loop]


async def test_an_async_reduce_is_awaited():
    async def total(results):
        await asyncio.sleep(0)
        return sum(results)

    step = MapReduceStep("mr", "out", lambda item: item["a"] * 10, total, input_map={"a": "x"})
    assert await run(step, {"x": [1, 2, 3]}) == 60


class Scale(Component):
    async def _run(self, a, factor):
        return a * factor


async def test_a_component_is_run_with_the_items_as_keywords():
    step = MapReduceStep("mr", "out", Scale(), input_map={"a": "x", "factor": Val(3)})
    assert step._cached_dispatch is None
    assert await run(step, {"x": [1, 2]}) == [3, 6]


class ReplacedApplyMap(MapReduceStep):
    async def _apply_map(self, input_item, sem=None):
        return ("apply", await super()._apply_map(input_item, sem))


class ReplacedDispatch(MapReduceStep):
    async def _dispatch(self, input_item):
        return ("dispatch", await super()._dispatch(input_item))


class LooksUpItsOwn(MapReduceStep):
    def __getattribute__(self, name):
        if name == "_dispatch":
            return lambda item: asyncio.sleep(0, ("looked up", item["a"]))
        return super().__getattribute__(name)


def on_instance(step):
    async def apply_map(item, sem=None):
        return ("instance", item["a"])

    step._apply_map = apply_map
    return step


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: ReplacedApplyMap("mr", "out", rows, input_map={"a": "x"}, max_concurrency=1),
         [("apply", {"a": 1}), ("apply", {"a": 2})]),
        (lambda: ReplacedDispatch("mr", "out", rows, input_map={"a": "x"}, max_concurrency=1),
         [("dispatch", {"a": 1}), ("dispatch", {"a": 2})]),
        (lambda: LooksUpItsOwn("mr", "out", rows, input_map={"a": "x"}), [("looked up", 1), ("looked up", 2)]),
        (lambda: on_instance(MapReduceStep("mr", "out", rows, input_map={"a": "x"})), [("instance", 1), ("instance", 2)]),
    ],
    ids=["apply-map-subclass", "dispatch-subclass", "getattribute", "instance"],
)
async def test_a_replaced_map_call_member_is_called_for_each_item(make, expected):
    assert await run(make(), {"x": [1, 2]}) == expected


@pytest.mark.parametrize("member", ["_apply_map", "_dispatch"])
async def test_a_member_patched_on_the_class_is_called(member, monkeypatch):
    async def patched(self, input_item, sem=None):
        return ("patched", input_item["a"])

    monkeypatch.setattr(MapReduceStep, member, patched)
    assert await run(MapReduceStep("mr", "out", rows, input_map={"a": "x"}), {"x": [1, 2]}) == [
        ("patched", 1), ("patched", 2)]


async def test_a_map_function_changed_between_runs_is_the_one_called():
    step = MapReduceStep("mr", "out", lambda item: item["a"], input_map={"a": "x", "factor": Val(3)}, use_thread=False)
    assert await run(step, {"x": [1, 2]}) == [1, 2]
    step.map_func = Scale()
    assert await run(step, {"x": [1, 2]}) == [3, 6]


@pytest.mark.parametrize("bound, most", [(2, 2), (1, 1), (None, 6)])
async def test_at_most_max_concurrency_calls_run_at_once(bound, most):
    probe = Probe()

    async def call(item):
        return await probe.run(item["a"], 0.01)

    step = MapReduceStep("mr", "out", call, input_map={"a": "x"}, max_concurrency=bound)
    assert await run(step, {"x": list(range(6))}) == list(range(6))
    assert (probe.most_in_flight, probe.started) == (most, list(range(6)))


async def test_the_first_failure_cancels_and_awaits_the_other_calls():
    probe = Probe()

    async def call(item):
        return await probe.run(item["a"], 0 if item["a"] == 0 else 10, ValueError("boom") if item["a"] == 0 else None)

    with pytest.raises(PipelineRuntimeError):
        await run(MapReduceStep("mr", "out", call, input_map={"a": "x"}), {"x": [0, 1, 2]})
    assert (sorted(probe.cancelled), probe.in_flight) == ([1, 2], 0)


async def test_calls_failing_together_leave_no_error_unread():
    async def call(item):
        await asyncio.sleep(0.01)
        raise ValueError(item["a"])

    step = MapReduceStep("mr", "out", call, input_map={"a": "x"})
    assert await unretrieved_task_errors(lambda: run(step, {"x": [0, 1, 2]})) == []


async def test_calls_waiting_for_a_permit_never_start_after_a_failure():
    probe = Probe()

    async def call(item):
        return await probe.run(item["a"], 0, ValueError("boom") if item["a"] == 0 else None)

    with pytest.raises(PipelineRuntimeError):
        await run(MapReduceStep("mr", "out", call, input_map={"a": "x"}, max_concurrency=1), {"x": [0, 1, 2]})
    assert probe.started == [0]


@pytest.mark.parametrize("reduce", [{"reduce_func": lambda results: results}, {}], ids=["given", "default"])
async def test_a_failure_is_described_by_the_functions_types(reduce):
    def fail(item):
        raise RuntimeError("no")

    step = MapReduceStep("mr", "out", fail, input_map={"a": "x"}, use_thread=False, **reduce)
    with pytest.raises(PipelineRuntimeError) as raised:
        await run(step, {"x": [1]})
    assert str(raised.value).startswith(
        "Error in MapReduceStep 'mr' during execution. Map function: function. Reduce function: function."
    )
    assert str(step._get_error_context(ValueError(), {}).additional_context).endswith("Reduce function: function")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"output_state": ""}, PipelineValueError, "output_state must not be empty."),
        ({"output_state": None}, PipelineTypeError, "output_state must be a string, got a value of type NoneType."),
        ({"output_state": ["out"]}, PipelineTypeError, "output_state must be a string, got a value of type list."),
        ({"max_concurrency": 0}, PipelineValueError,
         "max_concurrency must be a positive integer, got 0. Pass a positive integer and retry."),
        ({"max_concurrency": -1}, PipelineValueError, "max_concurrency must be a positive integer, got -1."),
        ({"max_concurrency": True}, PipelineTypeError, "max_concurrency must be an integer or None, got a value of type bool."),
        ({"max_concurrency": 2.0}, PipelineTypeError, "max_concurrency must be an integer or None, got a value of type float."),
    ],
)
def test_bad_settings_are_refused(kwargs, error, message):
    arguments = {"name": "mr", "output_state": "out", "map_func": rows, **kwargs}
    with pytest.raises(error) as raised:
        MapReduceStep(**arguments)
    assert str(raised.value).startswith(message)


def test_the_step_writes_its_one_output_key():
    step = MapReduceStep("mr", "out", rows, max_concurrency=1)
    assert (step.output_state_keys, step.input_state_keys, step.reduce_func([1])) == ({"out"}, None, [1])
