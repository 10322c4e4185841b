# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from collections.abc import Callable
from typing import Any
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin

class StateOperatorStep(BasePipelineStep, HasInputsMixin):
    operation: Callable[[dict[str, Any]], Any]
    output_state: list[str]
    def __init__(
        self,
        name: Any,
        input_states: Any = None,
        output_state: Any = None,
        operation: Any = None,
        input_map: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
