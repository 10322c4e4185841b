# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from collections.abc import Callable
from typing import Any, TypeAlias
from vorl_core.schema.component import Component
from vorl_pipeline.steps.composite_step import BaseCompositeStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin

LoopCallableType: TypeAlias = Callable[[dict[str, Any]], bool | str]
LoopConditionType: TypeAlias = Component | Callable[[dict[str, Any]], bool | str]

class WhileDoStep(BaseCompositeStep, HasInputsMixin):
    body: list[BasePipelineStep]
    condition: Component | Callable[[dict[str, Any]], bool | str]
    output_state: str | None
    def __init__(
        self,
        name: Any,
        body: Any,
        condition: Any,
        input_map: Any = None,
        output_state: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    def _get_child_steps(self) -> Any: ...
    def apply_exclusions(self, exclusions: Any) -> Any: ...
    def _add_children_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    async def execute_direct(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    def _get_base_diagram(self) -> Any: ...
