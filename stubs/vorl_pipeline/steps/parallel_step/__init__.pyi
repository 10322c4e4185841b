# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_pipeline.steps.branching_step import BranchingStep
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin

NON_PARALLELIZABLE_STEPS: tuple

class ParallelStep(BranchingStep, HasInputsMixin):
    squash: bool
    copy_keys: frozenset[str] | None
    def __init__(
        self,
        name: Any,
        branches: Any,
        input_states: Any = None,
        squash: Any = True,
        input_map: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
        copy_keys: Any = None,
        max_concurrency: Any = None,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    def _exclude_branch(self, branches: Any, branch_name: Any) -> Any: ...
    def add_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any = None) -> Any: ...
    def _add_children_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    def _get_base_diagram(self) -> Any: ...
