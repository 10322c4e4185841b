# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from collections.abc import Callable
from typing import Any, TypeVar
from vorl_core.retry import RetryConfig
from vorl_core.schema.component import Component
from vorl_pipeline.steps.conditional_step import ConditionalStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from vorl_pipeline.types import CacheConfig, Group, Val

_Steps = TypeVar('_Steps', bound=BasePipelineStep)
_OtherSteps = TypeVar('_OtherSteps', bound=BasePipelineStep)

class GuardStep(ConditionalStep):
    def __init__(
        self,
        name: str,
        condition: Component | Callable[[dict[str, Any]], Any] | list[Component | Callable[[dict[str, Any]], Any]],
        success_branch: BasePipelineStep | list[_Steps],
        failure_branch: BasePipelineStep | list[_OtherSteps] | None = None,
        output_state: str | None = None,
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
    ) -> None: ...
