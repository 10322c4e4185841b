# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from collections.abc import Callable, Sequence
from typing import Any
from vorl_core.retry import RetryConfig
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from vorl_pipeline.types import CacheConfig, Group, Val
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin

class StateOperatorStep(BasePipelineStep, HasInputsMixin):
    operation: Callable[[dict[str, Any]], Any]
    output_state: list[str]
    def __init__(
        self,
        name: str,
        input_states: list[str] | tuple[str, ...] | None = None,
        output_state: str | Sequence[str] | None = None,
        operation: Callable[[dict[str, Any]], Any] | None = None,
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
