# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'bundle',
    'copy',
    'goto',
    'guard',
    'if_else',
    'interrupt',
    'log',
    'map_reduce',
    'no_op',
    'parallel',
    'pause',
    'step',
    'subgraph',
    'switch',
    'terminate',
    'toggle',
    'transform',
    'try_catch',
    'while_do',
]

from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, TypeVar
from vorl_core.retry import RetryConfig
from vorl_core.schema.component import Component
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.component_step import ComponentStep
from vorl_pipeline.steps.conditional_step import ConditionalStep
from vorl_pipeline.steps.goto_step import GoToStep
from vorl_pipeline.steps.guard_step import GuardStep
from vorl_pipeline.steps.interrupt_step import InterruptStep
from vorl_pipeline.steps.log_step import LogStep
from vorl_pipeline.steps.map_reduce_step import MapReduceStep
from vorl_pipeline.steps.no_op_step import NoOpStep
from vorl_pipeline.steps.parallel_step import ParallelStep
from vorl_pipeline.steps.pause_step import PauseStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.state_operator_step import StateOperatorStep
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from vorl_pipeline.steps.subgraph_step import SubgraphStep
from vorl_pipeline.steps.terminator_step import TerminatorStep
from vorl_pipeline.steps.try_catch_step import TryCatchStep
from vorl_pipeline.steps.while_do_step import WhileDoStep
from vorl_pipeline.types import CacheConfig, Group, Val

_Steps = TypeVar('_Steps', bound=BasePipelineStep)
_OtherSteps = TypeVar('_OtherSteps', bound=BasePipelineStep)

def step(
    component: Component,
    output_state: str | list[str] | None = None,
    input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
    retry_config: RetryConfig | None = None,
    error_handler: BaseStepErrorHandler | None = None,
    name: str | None = None,
    cache: CacheConfig | None = None,
) -> ComponentStep: ...

def log(
    message: str,
    is_template: bool = True,
    emit_kwargs: dict[str, Any] | None = None,
    retry_config: RetryConfig | None = None,
    name: str | None = None,
    cache: CacheConfig | None = None,
) -> LogStep: ...

def interrupt(
    message: str | dict[str, Any] = 'Pipeline interrupted.',
    resume_value_map: str | list[str] | None = None,
    name: str | None = None,
) -> InterruptStep: ...

def pause(name: str | None = None) -> PauseStep: ...

def terminate(
    name: str | None = None,
    retry_config: RetryConfig | None = None,
    error_handler: BaseStepErrorHandler | None = None,
    cache: CacheConfig | None = None,
) -> TerminatorStep: ...

def no_op(name: str | None = None) -> NoOpStep: ...

def goto(
    name: str,
    target: Val | str | Callable[..., Any],
    input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
    output_state: str | None = None,
    allow_end: bool = True,
    retry_config: RetryConfig | None = None,
    error_handler: BaseStepErrorHandler | None = None,
    cache: CacheConfig | None = None,
) -> GoToStep: ...

def subgraph(
    subgraph: Pipeline,
    output_state_map: dict[str, str] | None = None,
    input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
    retry_config: RetryConfig | None = None,
    error_handler: BaseStepErrorHandler | None = None,
    cache: CacheConfig | None = None,
    name: str | None = None,
) -> SubgraphStep: ...

def try_catch(
    body: BasePipelineStep | list[_Steps],
    fallback: BasePipelineStep | list[_OtherSteps] | None = None,
    catch: tuple[type[BaseException], ...] = ...,
    caught_exception_state: str | None = None,
    retry_config: RetryConfig | None = None,
    error_handler: BaseStepErrorHandler | None = None,
    cache: CacheConfig | None = None,
    name: str | None = None,
) -> TryCatchStep: ...

def while_do(
    body: BasePipelineStep | list[_Steps],
    condition: Component | Callable[[dict[str, Any]], bool | str],
    input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
    output_state: str | None = None,
    retry_config: RetryConfig | None = None,
    error_handler: BaseStepErrorHandler | None = None,
    cache: CacheConfig | None = None,
    name: str | None = None,
) -> WhileDoStep: ...

def parallel(
    branches: Sequence[BasePipelineStep | Sequence[BasePipelineStep]] | Mapping[str, BasePipelineStep | Sequence[BasePipelineStep]],
    input_states: list[str] | tuple[str, ...] | None = None,
    squash: bool = True,
    input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
    error_handler: BaseStepErrorHandler | None = None,
    cache: CacheConfig | None = None,
    retry_config: RetryConfig | None = None,
    name: str | None = None,
    copy_keys: Iterable[str] | None = None,
    max_concurrency: int | None = None,
) -> ParallelStep: ...

def map_reduce(
    output_state: str,
    map_func: Component | Callable[[dict[str, Any]], Any],
    reduce_func: Callable[[list[Any]], Any] = ...,
    input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
    retry_config: RetryConfig | None = None,
    error_handler: BaseStepErrorHandler | None = None,
    cache: CacheConfig | None = None,
    name: str | None = None,
    max_concurrency: int | None = None,
) -> MapReduceStep: ...

def if_else(
    condition: Component | Callable[[dict[str, Any]], Any],
    if_branch: BasePipelineStep | list[_Steps],
    else_branch: BasePipelineStep | list[_OtherSteps],
    output_state: str | None = None,
    input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
    retry_config: RetryConfig | None = None,
    error_handler: BaseStepErrorHandler | None = None,
    cache: CacheConfig | None = None,
    name: str | None = None,
) -> ConditionalStep: ...

def switch(
    condition: Component | Callable[[dict[str, Any]], Any] | list[Component | Callable[[dict[str, Any]], Any]],
    branches: Mapping[str, BasePipelineStep | Sequence[BasePipelineStep]],
    output_state: str | None = None,
    default: BasePipelineStep | list[_Steps] | None = None,
    input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
    retry_config: RetryConfig | None = None,
    error_handler: BaseStepErrorHandler | None = None,
    cache: CacheConfig | None = None,
    name: str | None = None,
) -> ConditionalStep: ...

def guard(
    condition: Component | Callable[[dict[str, Any]], Any],
    success_branch: BasePipelineStep | list[_Steps],
    failure_branch: BasePipelineStep | list[_OtherSteps] | None = None,
    output_state: str | None = None,
    input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
    retry_config: RetryConfig | None = None,
    error_handler: BaseStepErrorHandler | None = None,
    cache: CacheConfig | None = None,
    name: str | None = None,
) -> GuardStep: ...

def toggle(
    condition: str | Component | Callable[[dict[str, Any]], Any],
    if_branch: BasePipelineStep | list[_Steps],
    output_state: str | None = None,
    input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
    retry_config: RetryConfig | None = None,
    error_handler: BaseStepErrorHandler | None = None,
    cache: CacheConfig | None = None,
    name: str | None = None,
) -> ConditionalStep: ...

def transform(
    operation: Callable[[dict[str, Any]], Any],
    input_states: list[str] | tuple[str, ...] | None = None,
    *,
    output_state: str | Sequence[str],
    input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
    retry_config: RetryConfig | None = None,
    error_handler: BaseStepErrorHandler | None = None,
    cache: CacheConfig | None = None,
    name: str | None = None,
) -> StateOperatorStep: ...

def bundle(
    input_states: list[str] | tuple[str, ...] | dict[str, str],
    output_state: str | Sequence[str],
    retry_config: RetryConfig | None = None,
    error_handler: BaseStepErrorHandler | None = None,
    cache: CacheConfig | None = None,
    name: str | None = None,
) -> StateOperatorStep: ...

def copy(
    input_state: str | list[str],
    output_state: str | list[str],
    retry_config: RetryConfig | None = None,
    error_handler: BaseStepErrorHandler | None = None,
    name: str | None = None,
    cache: CacheConfig | None = None,
) -> StateOperatorStep: ...
