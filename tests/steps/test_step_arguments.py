"""Step and error-handler constructors refuse wrong arguments with coded errors that say what was wrong."""

import json
import random
import subprocess
import sys
from pathlib import Path
from typing import TypedDict

import pytest
from vorl_core import Component
from vorl_core.retry import RetryConfig
from vorl_datastore.cache import InMemoryCache

from vorl_pipeline.exceptions import PipelineTypeError, PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import bundle, parallel, switch, toggle, transform
from vorl_pipeline.steps.guard_step import GuardStep
from vorl_pipeline.steps.interrupt_step import InterruptStep
from vorl_pipeline.steps.pause_step import PauseStep
from vorl_pipeline.steps.map_reduce_step import MapReduceStep
from vorl_pipeline.steps.parallel_step import ParallelStep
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


def parallel_step(**arguments):
    return ParallelStep(**{"name": "fan", "branches": {"a": NoOpStep("branch")}, **arguments})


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
        (lambda: parallel_step(input_states=5), PipelineTypeError,
         "input_states must be a list of state keys, not 5."),
        (lambda: parallel_step(input_states=["a", {"b": 1}]), PipelineTypeError,
         "input_states keys must be strings, not a dict object."),
        (lambda: parallel({"a": NoOpStep("b")}, copy_keys=5), PipelineTypeError,
         "copy_keys must be a collection of strings or None, not 5."),
        (lambda: parallel_step(copy_keys=["a", None]), PipelineTypeError, "copy_keys items must be strings, not None."),
        (lambda: MapReduceStep("m", "out", len, max_concurrency=-(10**30)), PipelineValueError,
         "max_concurrency must be a positive integer, got -1000000000000000000000000000000."),
        (lambda: switch(lambda data: "a", ["a"]), PipelineTypeError,
         "branches must be a dict of branches by route key, not a list object."),
        (lambda: bundle(5, "out"), PipelineTypeError,
         "input_states must be a list of state keys or a dict of fields to state keys, not 5."),
        (lambda: bundle({"field": 1}, "out"), PipelineTypeError, "input_states fields and keys must be strings, not 1."),
        (lambda: bundle([{"a": 3}], "out"), PipelineTypeError, "input_states keys must be strings, not a dict object."),
        (lambda: transform(len, "a\ud800", output_state="out"), PipelineTypeError,
         "input_states must be a list of state keys, not a single string. Pass a list such as ['a\\ud800'] and retry."),
        (lambda: GuardStep(5, lambda data: True, NoOpStep("ok")), PipelineTypeError, "name must be a string, not 5."),
        (lambda: toggle("flag", NoOpStep("ok"), name=["t"]), PipelineTypeError,
         "name must be a string, not a list object."),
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


class Unequal(str):
    """A keyword spelled like a parameter name yet equal to no text: Python binds it to no parameter."""

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class Spelled(str):
    """A keyword of a str subclass, equal to its text."""


@pytest.mark.parametrize("step_class", [InterruptStep, PauseStep])
@pytest.mark.parametrize(
    ("keywords", "unexpected"),
    [
        ({Unequal("name"): "other"}, "name"),
        ({Unequal("cache"): CacheConfig(store=InMemoryCache())}, "cache"),
        ({Spelled("retry_config"): RetryConfig(max_retries=2)}, None),
    ],
    ids=["unequal name", "unequal cache", "equal subclass"],
)
def test_keywords_passed_on_to_the_step_base_bind_as_python_binds_them(step_class, keywords, unexpected):
    if unexpected is None:
        assert step_class("s", **keywords).retry_policy.max_attempts == 3  # the given retries and the first run
        return
    with pytest.raises(TypeError, match=f"^BasePipelineStep.__init__\\(\\) got an unexpected keyword argument "
                                        f"'{unexpected}'$"):
        step_class("s", **keywords)


class MapState(TypedDict, total=False):
    items: list
    out: list


async def test_a_concurrency_bound_beyond_a_machine_integer_is_no_bound_at_all():
    step = MapReduceStep("m", "out", lambda inputs: inputs["item"] * 2, input_map={"item": "items"}, max_concurrency=2**70)
    assert (await Pipeline([step], state_type=MapState).invoke({"items": [1, 2, 3]}))["out"] == [2, 4, 6]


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


def test_every_public_step_constructor_survives_a_randomized_loop_of_bad_arguments():
    loop = Path(__file__).with_name("bad_arguments_loop.py")
    done = subprocess.run([sys.executable, "-X", "faulthandler", str(loop), "1215", "4000"], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == []
