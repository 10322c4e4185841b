# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_core.messenger import Messenger
from vorl_pipeline.steps.pipeline_step import BasePipelineStep

class LogStep(BasePipelineStep):
    messenger: Messenger
    emit_kwargs: dict[str, Any]
    def __init__(
        self,
        name: Any,
        message: Any,
        is_template: Any = True,
        emit_kwargs: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    async def execute_direct(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
