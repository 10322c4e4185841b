# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.composite_step import BaseCompositeStep
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin

class SubgraphStep(BaseCompositeStep, HasInputsMixin):
    subgraph: Pipeline
    output_state_map: dict[str, str] | None
    def __init__(
        self,
        name: Any,
        subgraph: Any,
        output_state_map: Any = None,
        input_map: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    def apply_exclusions(self, exclusions: Any) -> Any: ...
    def _get_child_steps(self) -> Any: ...
    def _add_children_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any) -> Any: ...
    def _get_base_diagram(self) -> Any: ...
