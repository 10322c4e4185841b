"""Step and error-handler constructors refuse wrong arguments with coded errors that say what was wrong."""

import random

import pytest
from vorl_core import Component
from vorl_core.retry import RetryConfig
from vorl_datastore.cache import InMemoryCache

from vorl_pipeline.exceptions import PipelineTypeError, PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.component_step import ComponentStep
from vorl_pipeline.steps.log_step import LogStep
from vorl_pipeline.steps.no_op_step import NoOpStep
from vorl_pipeline.steps.state_operator_step import StateOperatorStep
from vorl_pipeline.steps.step_error_handler import (
    EmptyStepErrorHandler,
    FallbackStepErrorHandler,
    KeepStepErrorHandler,
    RaiseStepErrorHandler,
)
from vorl_pipeline.steps.subgraph_step import SubgraphStep
from vorl_pipeline.steps.terminator_step import TerminatorStep
from vorl_pipeline.types import CacheConfig, Group, Val


class Echo(Component):
    async def _run(self, text):
        return text


def operator_step(**arguments):
    return StateOperatorStep(**{"name": "op", "output_state": "out", "operation": len, **arguments})


def component_step(**arguments):
    return ComponentStep(**{"name": "run", "component": Echo(), **arguments})


@pytest.mark.parametrize(
    ("build", "error", "message"),
    [
        (lambda: NoOpStep(5), PipelineTypeError, "name must be a string, not 5. Pass a string and retry."),
        (lambda: NoOpStep("a\ud800"), PipelineValueError, "name must be text that UTF-8 can encode"),
        (lambda: NoOpStep("a", retry_config={"max_retries": 2}), PipelineTypeError,
         "retry_config must be a RetryConfig or None, not a dict object. Pass a RetryConfig or None and retry."),
        (lambda: NoOpStep("a", error_handler="raise"), PipelineTypeError,
         "error_handler must be a step error handler (BaseStepErrorHandler) or None, not 'raise'."),
        (lambda: NoOpStep("a", error_handler=RaiseStepErrorHandler), PipelineTypeError,
         "not the class RaiseStepErrorHandler."),
        (lambda: NoOpStep("a", cache={"store": InMemoryCache()}), PipelineTypeError,
         "cache must be a CacheConfig or None, not a dict object."),
        (lambda: NoOpStep("a", cache=CacheConfig(store=object())), PipelineTypeError,
         "cache.store must be a cache store (with a cache() decorator), not a object object."),
        (lambda: operator_step(input_map="q"), PipelineTypeError,
         "input_map must be None, a dict, or a list. It is 'q'. Pass one of these and retry."),
        (lambda: operator_step(input_map=None, input_states=5), PipelineTypeError,
         "input_states must be a list of state keys, not 5."),
        (lambda: operator_step(operation="len"), PipelineTypeError, "operation must be a callable, not 'len'."),
        (lambda: operator_step(output_state=5), PipelineTypeError,
         "output_state must be a state key or a list of state keys, not 5."),
        (lambda: operator_step(output_state=["a", 1]), PipelineTypeError,
         "output_state keys must be strings, not 1."),
        (lambda: component_step(output_state={"a", "b"}), PipelineTypeError,
         "output_state is a set of 2 keys, which has no order to assign results by. Pass the keys as a list or "
         "tuple, in the order of the result's items, and retry."),
        (lambda: operator_step(output_state=frozenset({"a", "b", "c"})), PipelineTypeError,
         "output_state is a set of 3 keys"),
        (lambda: EmptyStepErrorHandler({"a", "b"}), PipelineTypeError, "output_state is a set of 2 keys"),
        (lambda: EmptyStepErrorHandler(None), PipelineTypeError,
         "output_state must be a state key or a list of state keys, not None."),
        (lambda: FallbackStepErrorHandler({"answer": None}), PipelineTypeError,
         "fallback must be a callable taking (error, state, runtime, context), not a dict object."),
        (lambda: LogStep("log", 5), PipelineTypeError, "message must be a string, not 5."),
        (lambda: LogStep("log", "hi", emit_kwargs=[("level", "INFO")]), PipelineTypeError,
         "emit_kwargs must be a dict or None, not a list object."),
        (lambda: SubgraphStep("nested", [NoOpStep("a")]), PipelineTypeError,
         "subgraph must be a Pipeline, not a list object."),
        (lambda: SubgraphStep("nested", Pipeline(), output_state_map=["a"]), PipelineTypeError,
         "output_state_map must be a dict of state keys or None, not a list object."),
        (lambda: SubgraphStep("nested", Pipeline(), output_state_map={"a": 1}), PipelineTypeError,
         "output_state_map keys and values must be strings, not 1."),
    ],
)
def test_wrong_arguments_are_refused_naming_what_was_expected_and_given(build, error, message):
    with pytest.raises(error) as caught:
        build()
    assert message in str(caught.value)


@pytest.mark.parametrize(
    ("output_state", "keys"), [({"a"}, ["a"]), (frozenset({"a"}), ["a"]), (("b", "a"), ["b", "a"]), ("a", ["a"])]
)
def test_a_one_key_set_or_an_ordered_sequence_stays_usable(output_state, keys):
    assert operator_step(output_state=output_state).output_state == keys
    assert EmptyStepErrorHandler(output_state).output_state == keys


BAD_VALUES = [
    None, 0, -1, True, 1.5, float("nan"), "", "x", "a\ud800", b"x", [], [1], ["a", 1], ["a", None], {}, {"a": 1},
    {1: "a"}, {"a": "b"}, {"a"}, {"a", "b"}, ("a",), (1, 2), object(), len, type, Val(1), Group("x"),
    RetryConfig(), CacheConfig(store=InMemoryCache()), KeepStepErrorHandler(), Pipeline(), [{"a": Val(1)}],
    [{"a": 3}], {"a": "b..c"}, Echo(),
]

CONSTRUCTORS = {
    NoOpStep: ["name", "retry_config", "error_handler", "cache"],
    TerminatorStep: ["name", "retry_config", "error_handler", "cache"],
    LogStep: ["name", "message", "is_template", "emit_kwargs", "retry_config", "error_handler", "cache"],
    ComponentStep: ["name", "component", "output_state", "input_map", "retry_config", "error_handler", "cache"],
    StateOperatorStep: [
        "name", "input_states", "output_state", "operation", "input_map", "retry_config", "error_handler", "cache",
    ],
    SubgraphStep: ["name", "subgraph", "output_state_map", "input_map", "retry_config", "error_handler", "cache"],
    EmptyStepErrorHandler: ["output_state"],
    FallbackStepErrorHandler: ["fallback"],
}

VALID = {
    "name": "step", "message": "hello", "component": Echo(), "output_state": "out", "operation": len,
    "subgraph": Pipeline(), "fallback": lambda error, state, runtime, context: None,
}


def test_randomized_bad_arguments_give_only_coded_errors():
    rng = random.Random(20261215)
    for _ in range(3000):
        cls = rng.choice(list(CONSTRUCTORS))
        parameters = CONSTRUCTORS[cls]
        arguments = {name: VALID[name] for name in parameters if name in VALID}
        for name in rng.sample(parameters, rng.randint(1, len(parameters))):
            arguments[name] = rng.choice(BAD_VALUES)
        try:
            cls(**arguments)
        except (PipelineTypeError, PipelineValueError) as error:
            assert str(error).endswith("retry."), (cls, arguments, error)
