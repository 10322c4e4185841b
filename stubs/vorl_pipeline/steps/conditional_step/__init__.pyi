# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, TypeAlias
from vorl_core.event import EventEmitter
from vorl_core.retry import RetryConfig
from vorl_core.schema.component import Component
from vorl_pipeline.steps.branching_step import BranchingStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from vorl_pipeline.types import CacheConfig, Group, Val
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin

DEFAULT_BRANCH: str
ConditionType: TypeAlias = Component | Callable[[dict[str, Any]], str]

@dataclass
class ConditionInputs:
    merged: dict[str, Any] | None
    mapped: dict[str, Any] | None
    event_emitter: EventEmitter | None
    has_mapped_specs: bool

class ConditionalStep(BranchingStep, HasInputsMixin):
    condition: list[Component | Callable[[dict[str, Any]], str]] | None
    output_state: str | None
    condition_aggregator: Callable[[list[Any]], str]
    evaluate_concurrently: bool
    def __init__(
        self,
        name: str,
        branches: Mapping[str, BasePipelineStep | Sequence[BasePipelineStep]],
        condition: Component | Callable[[dict[str, Any]], str] | list[Component | Callable[[dict[str, Any]], str]] | None = None,
        output_state: str | None = None,
        condition_aggregator: Callable[[list[Any]], str] = ...,
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        evaluate_concurrently: bool = False,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    def apply_exclusions(self, exclusions: Any) -> Any: ...
    def _exclude_branch(self, branches: Any, branch_name: Any) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    async def execute_direct(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    async def select_path(self, state: Any, runtime: Any) -> Any: ...
    def _add_children_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any) -> Any: ...
    def _get_base_diagram(self) -> Any: ...
