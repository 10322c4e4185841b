"""Error contexts of step failures and the state validation error."""

import asyncio

import pydantic
import pytest
from langgraph.types import Command
from pydantic import BaseModel

from vorl_pipeline.exceptions import BasePipelineError, PipelineValueError
from vorl_pipeline.utils.error_handling import ErrorContext, ValidationError, create_error_context

TAIL = ". Check the step inputs and configuration, then retry."


@pytest.mark.parametrize(
    ("fields", "text"),
    [
        ({}, "Error in ComponentStep 'fetch' during execution" + TAIL),
        ({"operation": ""}, "Error in ComponentStep 'fetch'" + TAIL),
        ({"operation": "reduce", "additional_context": ""}, "Error in ComponentStep 'fetch' during reduce" + TAIL),
        ({"additional_context": "Inputs: a."}, "Error in ComponentStep 'fetch' during execution. Inputs: a." + TAIL),
    ],
)
def test_text_form(fields, text):
    context = ErrorContext(exception=ValueError("boom"), step_name="fetch", step_type="ComponentStep", **fields)
    assert str(context) == text


def test_defaults_and_repr_stay_the_models():
    error = KeyError("k")
    context = ErrorContext(exception=error, step_name="s", step_type="T")
    assert (context.exception, context.state, context.operation, context.additional_context) == (
        error,
        None,
        "execution",
        None,
    )
    assert repr(context).startswith("ErrorContext(exception=KeyError('k')")
    assert ErrorContext.model_config == {"arbitrary_types_allowed": True}


class Model(BaseModel):
    a: int


@pytest.mark.parametrize(
    "state",
    [{"a": [1]}, {1: "non-string key"}, Model(a=1), Command(goto="x"), object(), ["a", "list"], None],
    ids=["dict", "int-keys", "model", "command", "object", "list", "none"],
)
def test_state_is_kept_as_given(state):
    context = ErrorContext(exception=RuntimeError(), step_name="s", step_type="T", state=state)
    assert context.state is state


class Unprintable:
    def __format__(self, spec):
        raise RuntimeError("no text")

    def __str__(self):
        raise RuntimeError("no text")

    def __bool__(self):
        raise RuntimeError("no truth")


def test_reporting_never_fails():
    odd = Unprintable()
    # fields replaced after validation (or a record built without it) still report
    context = ErrorContext.model_construct(
        exception=odd, step_name=odd, step_type=None, operation=odd, additional_context=odd
    )
    text = str(context)
    assert text.startswith("Error in None '<") and text.endswith(TAIL)
    built = create_error_context(ValueError(), "s", "T", None, "op", weird=odd)
    assert built.additional_context.startswith("Weird: <")


class Interrupting:
    def __init__(self, signal):
        self.signal = signal

    def __format__(self, spec):
        raise self.signal

    def __bool__(self):
        raise self.signal


def report_with(field):
    fields = {"step_name": "s", "step_type": "T"}
    return lambda value: str(ErrorContext.model_construct(exception=ValueError(), **{**fields, field: value}))


@pytest.mark.parametrize("signal", [KeyboardInterrupt, SystemExit, asyncio.CancelledError])
@pytest.mark.parametrize(
    "report",
    [
        report_with("step_type"),
        report_with("operation"),
        report_with("additional_context"),
        lambda value: create_error_context(ValueError(), "s", "T", None, "op", extra=value),
    ],
    ids=["step_type", "operation", "additional_context", "extra_keyword"],
)
def test_reporting_lets_exit_signals_and_cancellations_through(report, signal):
    with pytest.raises(signal):
        report(Interrupting(signal))


def test_create_error_context_builds_readable_parts():
    error = ValueError("x")
    state = {"k": 1}
    context = create_error_context(
        error, "par", "ParallelStep", state, "execution", branches_count=3, squashed=False, skipped=None, top_3k="", max_retry_count=0
    )
    assert context.exception is error and context.state is state
    assert context.additional_context == "Branches Count: 3. Squashed: False. Top 3K: . Max Retry Count: 0"
    assert str(context) == (
        "Error in ParallelStep 'par' during execution. Branches Count: 3. Squashed: False. Top 3K: . Max Retry Count: 0"
        + TAIL
    )


@pytest.mark.parametrize("extra", [{}, {"a": None, "b": None}])
def test_create_error_context_without_parts(extra):
    assert create_error_context(ValueError(), "s", "T", None, "op", **extra).additional_context is None


def test_validation_error():
    assert ValidationError.code == "VORL-PIPE-STATE-VALIDATION"
    assert ValidationError.__bases__ == (PipelineValueError,)
    error = ValidationError()
    assert error.message == "Pipeline state validation failed. Check the step inputs and the pipeline state."
    for family in (ValueError, PipelineValueError, BasePipelineError):
        with pytest.raises(family):
            raise ValidationError("bad state")
    assert ValidationError("bad state").message == "bad state"


@pytest.mark.parametrize(
    ("field", "value"),
    [
        ("exception", "x"),
        ("exception", ValueError),
        ("step_name", 3),
        ("step_type", None),
        ("operation", b"execution"),
        ("additional_context", ["more"]),
    ],
)
def test_typed_fields_are_validated(field, value):
    fields = {"exception": ValueError("boom"), "step_name": "s", "step_type": "T", field: value}
    with pytest.raises(pydantic.ValidationError) as caught:
        ErrorContext(**fields)
    assert caught.value.errors()[0]["loc"] == (field,)


@pytest.mark.parametrize("state", [{"k": object()}, "not a state", 5])
def test_the_state_is_kept_as_given(state):
    context = ErrorContext(exception=ValueError(), step_name="s", step_type="T", state=state)
    assert context.state is state
