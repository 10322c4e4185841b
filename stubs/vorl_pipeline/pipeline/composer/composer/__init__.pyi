# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, TypeVar, overload
from vorl_core.retry import RetryConfig
from vorl_core.schema.component import Component
from vorl_pipeline.pipeline.composer.guard_composer import GuardComposer
from vorl_pipeline.pipeline.composer.if_else_composer import IfElseComposer
from vorl_pipeline.pipeline.composer.parallel_composer import ParallelComposer
from vorl_pipeline.pipeline.composer.switch_composer import SwitchComposer
from vorl_pipeline.pipeline.composer.toggle_composer import ToggleComposer
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from vorl_pipeline.types import CacheConfig, Group, Val

_Steps = TypeVar('_Steps', bound=BasePipelineStep)
_OtherSteps = TypeVar('_OtherSteps', bound=BasePipelineStep)

class Composer:
    def __init__(self, pipeline: Pipeline | None = None) -> None: ...
    def done(self) -> Pipeline: ...
    def step(
        self,
        component: Component,
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None,
        output_state: str | list[str] | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        name: str | None = None,
        cache: CacheConfig | None = None,
    ) -> Composer: ...
    def map_reduce(
        self,
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None,
        output_state: str,
        map_func: Component | Callable[[dict[str, Any]], Any],
        reduce_func: Callable[[list[Any]], Any] = ...,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        name: str | None = None,
        max_concurrency: int | None = None,
    ) -> Composer: ...
    def subgraph(
        self,
        subgraph: Pipeline,
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        output_state_map: dict[str, str] | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        name: str | None = None,
    ) -> Composer: ...
    def log(
        self,
        message: str,
        is_template: bool = True,
        emit_kwargs: dict[str, Any] | None = None,
        retry_config: RetryConfig | None = None,
        name: str | None = None,
        cache: CacheConfig | None = None,
    ) -> Composer: ...
    def no_op(self, name: str | None = None) -> Composer: ...
    def interrupt(
        self,
        message: str | dict[str, Any] = 'Pipeline interrupted.',
        resume_value_map: str | list[str] | None = None,
        name: str | None = None,
    ) -> Composer: ...
    def pause(self, name: str | None = None) -> Composer: ...
    def goto(
        self,
        name: str,
        target: Val | str | Callable[..., Any],
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        output_state: str | None = None,
        allow_end: bool = True,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
    ) -> Composer: ...
    def bundle(
        self,
        input_states: list[str] | tuple[str, ...] | dict[str, str],
        output_state: str | Sequence[str],
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        name: str | None = None,
    ) -> Composer: ...
    def copy(
        self,
        input_state: str | list[str],
        output_state: str | list[str],
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        name: str | None = None,
    ) -> Composer: ...
    def try_catch(
        self,
        body: BasePipelineStep | list[_Steps],
        fallback: BasePipelineStep | list[_OtherSteps] | None = None,
        catch: tuple[type[BaseException], ...] = ...,
        caught_exception_state: str | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        name: str | None = None,
    ) -> Composer: ...
    def while_do(
        self,
        body: BasePipelineStep | list[_Steps],
        condition: Component | Callable[[dict[str, Any]], bool | str],
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        output_state: str | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        name: str | None = None,
    ) -> Composer: ...
    def terminate(
        self,
        name: str | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
    ) -> Composer: ...
    def if_else(
        self,
        condition: Component | Callable[[dict[str, Any]], Any],
        if_branch: BasePipelineStep | list[_Steps],
        else_branch: BasePipelineStep | list[_OtherSteps],
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        output_state: str | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        name: str | None = None,
    ) -> Composer: ...
    def transform(
        self,
        operation: Callable[[dict[str, Any]], Any],
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        *,
        output_state: str | Sequence[str],
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        name: str | None = None,
        cache: CacheConfig | None = None,
        input_states: list[str] | tuple[str, ...] | None = None,
    ) -> Composer: ...
    def when(
        self,
        condition: Component | Callable[[dict[str, Any]], Any],
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        output_state: str | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        name: str | None = None,
    ) -> IfElseComposer: ...
    @overload
    def switch(
        self,
        condition: Component | Callable[[dict[str, Any]], Any] | list[Component | Callable[[dict[str, Any]], Any]],
        *,
        branches: Mapping[str, BasePipelineStep | Sequence[BasePipelineStep]],
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        output_state: str | None = None,
        default: BasePipelineStep | list[_Steps] | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        name: str | None = None,
    ) -> Composer: ...
    @overload
    def switch(
        self,
        condition: Component | Callable[[dict[str, Any]], Any] | list[Component | Callable[[dict[str, Any]], Any]],
        *,
        branches: None = None,
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        output_state: str | None = None,
        default: BasePipelineStep | list[_Steps] | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        name: str | None = None,
    ) -> SwitchComposer: ...
    @overload
    def guard(
        self,
        condition: Component | Callable[[dict[str, Any]], Any],
        *,
        success_branch: BasePipelineStep | list[_Steps],
        failure_branch: BasePipelineStep | list[_OtherSteps] | None = None,
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        output_state: str | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        name: str | None = None,
    ) -> Composer: ...
    @overload
    def guard(
        self,
        condition: Component | Callable[[dict[str, Any]], Any],
        *,
        success_branch: None = None,
        failure_branch: BasePipelineStep | list[_OtherSteps] | None = None,
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        output_state: str | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        name: str | None = None,
    ) -> GuardComposer: ...
    @overload
    def toggle(
        self,
        condition: str | Component | Callable[[dict[str, Any]], Any],
        *,
        if_branch: BasePipelineStep | list[_Steps],
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        output_state: str | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        name: str | None = None,
    ) -> Composer: ...
    @overload
    def toggle(
        self,
        condition: str | Component | Callable[[dict[str, Any]], Any],
        *,
        if_branch: None = None,
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        output_state: str | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        name: str | None = None,
    ) -> ToggleComposer: ...
    @overload
    def parallel(
        self,
        *,
        branches: Sequence[BasePipelineStep | Sequence[BasePipelineStep]] | Mapping[str, BasePipelineStep | Sequence[BasePipelineStep]],
        squash: bool = True,
        input_states: list[str] | tuple[str, ...] | None = None,
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        copy_keys: Iterable[str] | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        name: str | None = None,
        max_concurrency: int | None = None,
    ) -> Composer: ...
    @overload
    def parallel(
        self,
        *,
        branches: None = None,
        squash: bool = True,
        input_states: list[str] | tuple[str, ...] | None = None,
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        copy_keys: Iterable[str] | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        name: str | None = None,
        max_concurrency: int | None = None,
    ) -> ParallelComposer: ...
