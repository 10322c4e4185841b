"""How the component and state operator steps write a result under their output keys."""

from typing import Any, TypedDict

import pytest
from langgraph.runtime import Runtime

from step_graphs import run_steps
from vorl_core import Component
from vorl_pipeline.exceptions import PipelineTypeError, PipelineValueError
from vorl_pipeline.steps.component_step import ComponentStep
from vorl_pipeline.steps.state_operator_step import StateOperatorStep


class Returns(Component):
    def __init__(self, value):
        self.value = value

    async def _run(self):
        return self.value


def component_step(output_state, value, **kwargs):
    return ComponentStep("shape", Returns(value), output_state=output_state, **kwargs)


def operator_step(output_state, value, **kwargs):
    return StateOperatorStep("shape", output_state=output_state, operation=lambda data: value, **kwargs)


both_steps = pytest.mark.parametrize("make_step", [component_step, operator_step], ids=["component", "operator"])


@both_steps
@pytest.mark.parametrize(
    ("output_state", "result", "update", "keys"),
    [
        ("x", [1, 2, 3], {"x": [1, 2, 3]}, {"x"}),
        (["x"], {"p": 1}, {"x": {"p": 1}}, {"x"}),
        (["x", "y"], [1, 2], {"x": 1, "y": 2}, {"x", "y"}),
        (("x", "y"), (1, 2), {"x": 1, "y": 2}, {"x", "y"}),
        ({"x"}, "whole", {"x": "whole"}, {"x"}),
        (["x", "x"], [1, 2], {"x": 2}, {"x"}),
        ([], [1, 2], {}, set()),
    ],
    ids=["one-key", "one-key-list", "several", "tuple-of-keys", "set-of-one", "repeated", "none"],
)
async def test_result_is_written_under_the_output_keys(make_step, output_state, result, update, keys):
    step = make_step(output_state, result)
    assert await step.execute({}, Runtime(context={})) == update
    assert step.output_state_keys == keys


@both_steps
@pytest.mark.parametrize(
    ("result", "error", "fragment"),
    [
        ([1, 2, 3], PipelineValueError, "3 values"),
        ([1], PipelineValueError, "1 values"),
        ({"p": 1, "q": 2}, PipelineTypeError, "a value of type dict, not a sequence"),
        ("ab", PipelineTypeError, "a value of type str, not a sequence"),
        (5, PipelineTypeError, "a value of type int, not a sequence"),
    ],
    ids=["too-many", "too-few", "mapping", "string", "number"],
)
async def test_several_keys_need_a_sequence_of_the_same_length(make_step, result, error, fragment):
    step = make_step(["x", "y"], result)
    with pytest.raises(error) as caught:
        await step.execute({}, Runtime(context={}))
    assert str(caught.value).startswith(f"Step 'shape' writes 2 output keys ['x', 'y'] but returned {fragment}")
    assert str(caught.value).endswith("and retry.")


class Values(TypedDict, total=False):
    x: Any
    y: Any


@both_steps
async def test_a_shaping_failure_reaches_the_error_handler(make_step):
    from vorl_pipeline.steps.step_error_handler.empty_step_error_handler import EmptyStepErrorHandler

    step = make_step(["x", "y"], [1, 2, 3], error_handler=EmptyStepErrorHandler(["x", "y"]))
    assert await run_steps(Values, [step], {"x": "old", "y": "old"}) == {"x": None, "y": None}

    with pytest.raises(PipelineValueError):
        await run_steps(Values, [make_step(["x", "y"], [1, 2, 3])], {})


@pytest.mark.parametrize(
    ("keys", "update"),
    [(("x", "y"), {"x": None, "y": None}), ({"x"}, {"x": None}), ("x", {"x": None})],
    ids=["tuple", "set", "one-key"],
)
async def test_the_empty_handler_reads_a_tuple_or_set_as_several_keys(keys, update):
    from vorl_pipeline.steps.step_error_handler.empty_step_error_handler import EmptyStepErrorHandler

    step = operator_step("x", [1], error_handler=EmptyStepErrorHandler(keys))
    step.operation = lambda data: 1 / 0
    assert await step.invoke({}, Runtime(context={})) == update
