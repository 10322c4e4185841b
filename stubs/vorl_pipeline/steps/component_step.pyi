# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_core.schema.component import Component
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin

class ComponentStep(BasePipelineStep, HasInputsMixin):
    component: Component
    output_state: list[str] | None
    def __init__(
        self,
        name: Any,
        component: Any,
        output_state: Any = None,
        input_map: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
