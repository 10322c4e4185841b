"""The nineteen factories: the class each builds, the arguments it passes, its generated names; the steps package."""

import inspect
import re
import typing
from typing import Any, TypedDict

import pytest
from vorl_core import Component, RetryConfig

import vorl_pipeline.steps as steps
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import _func
from vorl_pipeline.steps.step_error_handler.keep_step_error_handler import KeepStepErrorHandler

HANDLER = KeepStepErrorHandler()
RETRY = RetryConfig(max_retries=1)


class Echo(Component):
    async def _run(self, query):
        return query


def count_words(data):
    return len(data)


def body():
    return steps.no_op("body")


@pytest.mark.parametrize(
    "build, cls, pattern",
    [
        (lambda: steps.step(Echo()), steps.ComponentStep, r"Echo__[a-z0-9]{6}"),
        (lambda: steps.log("m"), steps.LogStep, r"Log__[a-z0-9]{6}"),
        (lambda: steps.interrupt(), steps.InterruptStep, r"Interrupt__[a-z0-9]{6}"),
        (lambda: steps.pause(), steps.PauseStep, r"Pause__[a-z0-9]{6}"),
        (lambda: steps.terminate(), steps.TerminatorStep, r"Terminator__[a-z0-9]{6}"),
        (lambda: steps.no_op(), steps.NoOpStep, r"NoOp__[a-z0-9]{6}"),
        (lambda: steps.goto("jump", "x"), steps.GoToStep, r"jump"),
        (lambda: steps.subgraph(Pipeline([])), steps.SubgraphStep, r"Subgraph__[a-z0-9]{6}"),
        (lambda: steps.try_catch(body()), steps.TryCatchStep, r"TryCatch__[a-z0-9]{6}"),
        (lambda: steps.while_do(body(), lambda d: False), steps.WhileDoStep, r"WhileDo_<lambda>__[a-z0-9]{6}"),
        (lambda: steps.while_do(body(), Echo()), steps.WhileDoStep, r"WhileDo_condition__[a-z0-9]{6}"),
        (lambda: steps.parallel([body()], name=""), steps.ParallelStep, r"Parallel__[a-z0-9]{6}"),
        (lambda: steps.map_reduce("out", count_words), steps.MapReduceStep, r"MapReduce_count_words__[a-z0-9]{6}"),
        (lambda: steps.map_reduce("out", lambda d: d), steps.MapReduceStep, r"MapReduce__[a-z0-9]{6}"),
        (lambda: steps.if_else(count_words, body(), body()), steps.ConditionalStep,
         r"IfElse_count_words__[a-z0-9]{6}"),
        (lambda: steps.switch(count_words, {"a": body()}), steps.ConditionalStep, r"Switch_count_words__[a-z0-9]{6}"),
        (lambda: steps.guard(count_words, body()), steps.GuardStep, r"Guard_count_words__[a-z0-9]{6}"),
        (lambda: steps.toggle("flag", body()), steps.ConditionalStep, r"Toggle__[a-z0-9]{6}"),
        (lambda: steps.transform(count_words, output_state="n"), steps.StateOperatorStep, r"count_words__[a-z0-9]{6}"),
        (lambda: steps.bundle(["a"], "out"), steps.StateOperatorStep, r"Bundle__[a-z0-9]{6}"),
        (lambda: steps.copy("a", "b"), steps.StateOperatorStep, r"Copy__[a-z0-9]{6}"),
    ],
)
def test_each_factory_builds_its_class_and_names_it(build, cls, pattern):
    built = build()
    assert type(built) is cls and re.fullmatch(pattern, built.name)


def test_settings_reach_the_step_unchanged():
    made = steps.try_catch(body(), None, (ValueError,), "caught", RETRY, HANDLER, None, "tc")
    assert (made.catch, made.caught_exception_state, made.error_handler, made.name) == (
        (ValueError,), "caught", HANDLER, "tc")
    assert made.retry_policy.max_attempts == 2
    # parallel takes error_handler, cache, retry_config in that order
    made = steps.parallel([body()], None, True, None, HANDLER, None, RETRY, "p", None, 2)
    assert (made.error_handler, made.retry_policy.max_attempts, made._max_concurrency) == (HANDLER, 2, 2)
    made = steps.goto("g", "x", allow_end=False)
    assert (made.allow_end, made.target) == (False, "x")


def test_map_reduce_without_a_reducer_shares_the_identity_function():
    first, second = steps.map_reduce("a", count_words), steps.map_reduce("b", count_words)
    assert first.reduce_func is second.reduce_func
    assert first.reduce_func([1, 2]) == [1, 2]


def test_interrupt_defaults_its_message():
    assert steps.interrupt().message == "Pipeline interrupted."


EXPORTS = [
    "ComponentStep", "ConditionalStep", "GoToStep", "GuardStep", "InterruptStep", "LogStep", "MapReduceStep",
    "NoOpStep", "ParallelStep", "PauseStep", "StateOperatorStep", "SubgraphStep", "TerminatorStep", "TryCatchStep",
    "WhileDoStep", "EmptyStepErrorHandler", "FallbackStepErrorHandler", "KeepStepErrorHandler",
    "RaiseStepErrorHandler", "bundle", "copy", "goto", "guard", "if_else", "interrupt", "log", "map_reduce", "no_op",
    "parallel", "pause", "step", "subgraph", "switch", "terminate", "toggle", "transform", "try_catch", "while_do",
]


def test_the_steps_package_exports_exactly_its_names_each_the_defining_object():
    assert steps.__all__ == EXPORTS
    for name in EXPORTS:
        exported = getattr(steps, name)
        if name[0].islower():
            assert exported is getattr(_func, name)
        else:
            import importlib

            assert exported is getattr(importlib.import_module(exported.__module__), name)
    assert not hasattr(steps, "BasePipelineStep")
    namespace = {}
    exec("from vorl_pipeline.steps import *", namespace)
    assert sorted(key for key in namespace if key != "__builtins__") == sorted(EXPORTS)


STEPS_TYPE = "BasePipelineStep | Sequence[BasePipelineStep]"
# Where only a list is taken: one step, or a list of steps of one class each.
STEP_LIST_TYPE = "BasePipelineStep | list[_Steps]"
# A condition read as a judgement or a route.
CONDITION_TYPE = "Component | Callable[[dict[str, Any]], Any]"
ANNOTATIONS = {
    "step": {"component": "Component", "output_state": "str | list[str] | None"},
    "log": {"message": "str", "is_template": "bool", "emit_kwargs": "dict[str, Any] | None"},
    "interrupt": {"message": "str | dict[str, Any]", "resume_value_map": "str | list[str] | None"},
    "goto": {"name": "str", "target": "Val | str | Callable", "output_state": "str | None", "allow_end": "bool"},
    "subgraph": {"subgraph": "Pipeline", "output_state_map": "dict[str, str] | None"},
    "try_catch": {
        "body": STEP_LIST_TYPE,
        "fallback": "BasePipelineStep | list[_OtherSteps] | None",
        "catch": "tuple[type[BaseException], ...]",
        "caught_exception_state": "str | None",
    },
    "while_do": {"body": STEP_LIST_TYPE, "condition": "LoopConditionType", "output_state": "str | None"},
    "parallel": {
        "branches": f"Sequence[{STEPS_TYPE}] | Mapping[str, {STEPS_TYPE}]",
        "input_states": "list[str] | tuple[str, ...] | None",
        "squash": "bool",
        "copy_keys": "Iterable[str] | None",
        "max_concurrency": "int | None",
    },
    "map_reduce": {
        "output_state": "str",
        "map_func": "Component | Callable[[dict[str, Any]], Any]",
        "reduce_func": "Callable[[list[Any]], Any]",
        "max_concurrency": "int | None",
    },
    "if_else": {
        "condition": CONDITION_TYPE,
        "if_branch": STEP_LIST_TYPE,
        "else_branch": "BasePipelineStep | list[_OtherSteps]",
        "output_state": "str | None",
    },
    "switch": {
        "condition": f"{CONDITION_TYPE} | list[{CONDITION_TYPE}]",
        "branches": f"Mapping[str, {STEPS_TYPE}]",
        "output_state": "str | None",
        "default": "BasePipelineStep | list[_Steps] | None",
    },
    "guard": {
        "condition": CONDITION_TYPE,
        "success_branch": STEP_LIST_TYPE,
        "failure_branch": "BasePipelineStep | list[_OtherSteps] | None",
        "output_state": "str | None",
    },
    "toggle": {"condition": f"str | {CONDITION_TYPE}", "if_branch": STEP_LIST_TYPE, "output_state": "str | None"},
    "transform": {
        "operation": "Callable[[dict[str, Any]], Any]",
        "input_states": "list[str] | tuple[str, ...] | None",
        "output_state": "str | Sequence[str]",
    },
    "bundle": {"input_states": "list[str] | tuple[str, ...] | dict[str, str]", "output_state": "str | Sequence[str]"},
    "copy": {"input_state": "str | list[str]", "output_state": "str | list[str]"},
    "pause": {},
    "terminate": {},
    "no_op": {},
}
SHARED = {
    "input_map": "InputMapSpec | None",
    "retry_config": "RetryConfig | None",
    "error_handler": "BaseStepErrorHandler | None",
    "cache": "CacheConfig | None",
    "name": "str | None",
}


@pytest.mark.parametrize("factory", ANNOTATIONS)
def test_factories_annotate_every_parameter(factory):
    from collections.abc import Callable, Iterable, Mapping, Sequence

    from vorl_pipeline.alias import InputMapSpec
    from vorl_pipeline.steps.pipeline_step import BasePipelineStep
    from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
    from vorl_pipeline.steps.while_do_step import LoopConditionType
    from vorl_pipeline.types import CacheConfig, Val

    names = {
        "Any": Any, "Callable": Callable, "Iterable": Iterable, "Mapping": Mapping, "Sequence": Sequence,
        "Component": Component, "Val": Val,
        "Pipeline": Pipeline, "BasePipelineStep": BasePipelineStep,
        "LoopConditionType": LoopConditionType, "InputMapSpec": InputMapSpec, "RetryConfig": RetryConfig,
        "BaseStepErrorHandler": BaseStepErrorHandler, "CacheConfig": CacheConfig,
        "_Steps": _func._Steps, "_OtherSteps": _func._OtherSteps,
    }
    function = getattr(_func, factory)
    hints = typing.get_type_hints(function, localns=names)
    parameters = inspect.signature(function).parameters
    expected = {name: SHARED[name] for name in parameters if name in SHARED} | ANNOTATIONS[factory]

    def documented():
        pass

    documented.__annotations__ = {name: eval(text, names) for name, text in expected.items()}
    assert {name: hints[name] for name in parameters} == typing.get_type_hints(documented, localns=names)
