# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_pipeline.steps.pipeline_step import BasePipelineStep

class InterruptStep(BasePipelineStep):
    message: str | dict[str, Any]
    resume_value_map: str | list[str] | None
    def __init__(
        self,
        name: str,
        message: str | dict[str, Any] = 'Pipeline interrupted.',
        resume_value_map: str | list[str] | None = None,
        **kwargs: Any,
    ) -> None: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    @property
    def output_state_keys(self) -> Any: ...
