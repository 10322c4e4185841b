# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from collections.abc import Callable
from typing import Any, TypeAlias, TypeVar
from vorl_core.retry import RetryConfig
from vorl_core.schema.component import Component
from vorl_pipeline.steps.composite_step import BaseCompositeStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from vorl_pipeline.types import CacheConfig, Group, Val
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin

LoopCallableType: TypeAlias = Callable[[dict[str, Any]], bool | str]
LoopConditionType: TypeAlias = Component | Callable[[dict[str, Any]], bool | str]
_Steps = TypeVar('_Steps', bound=BasePipelineStep)
_OtherSteps = TypeVar('_OtherSteps', bound=BasePipelineStep)

class WhileDoStep(BaseCompositeStep, HasInputsMixin):
    body: list[BasePipelineStep]
    condition: Component | Callable[[dict[str, Any]], bool | str]
    output_state: str | None
    def __init__(
        self,
        name: str,
        body: BasePipelineStep | list[_Steps],
        condition: Component | Callable[[dict[str, Any]], bool | str],
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        output_state: str | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    def _get_child_steps(self) -> Any: ...
    def apply_exclusions(self, exclusions: Any) -> Any: ...
    def _add_children_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    async def execute_direct(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    def _get_base_diagram(self) -> Any: ...
