# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_core.retry import RetryConfig
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.composite_step import BaseCompositeStep
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from vorl_pipeline.types import CacheConfig, Group, Val
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin

class SubgraphStep(BaseCompositeStep, HasInputsMixin):
    subgraph: Pipeline
    output_state_map: dict[str, str] | None
    def __init__(
        self,
        name: str,
        subgraph: Pipeline,
        output_state_map: dict[str, str] | None = None,
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    def apply_exclusions(self, exclusions: Any) -> Any: ...
    def _get_child_steps(self) -> Any: ...
    def _add_children_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any) -> Any: ...
    def _get_base_diagram(self) -> Any: ...
