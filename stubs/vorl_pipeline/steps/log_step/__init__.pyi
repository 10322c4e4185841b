# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_core.messenger import Messenger
from vorl_core.retry import RetryConfig
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from vorl_pipeline.types import CacheConfig

class LogStep(BasePipelineStep):
    messenger: Messenger
    emit_kwargs: dict[str, Any]
    def __init__(
        self,
        name: str,
        message: str,
        is_template: bool = True,
        emit_kwargs: dict[str, Any] | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    async def execute_direct(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
