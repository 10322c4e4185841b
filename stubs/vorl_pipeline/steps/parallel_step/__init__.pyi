# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from collections.abc import Iterable, Mapping, Sequence
from typing import Any
from vorl_core.retry import RetryConfig
from vorl_pipeline.steps.branching_step import BranchingStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from vorl_pipeline.types import CacheConfig, Group, Val
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin

NON_PARALLELIZABLE_STEPS: tuple

class ParallelStep(BranchingStep, HasInputsMixin):
    squash: bool
    copy_keys: frozenset[str] | None
    def __init__(
        self,
        name: str,
        branches: Sequence[BasePipelineStep | Sequence[BasePipelineStep]] | Mapping[str, BasePipelineStep | Sequence[BasePipelineStep]],
        input_states: list[str] | tuple[str, ...] | None = None,
        squash: bool = True,
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        copy_keys: Iterable[str] | None = None,
        max_concurrency: int | None = None,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    def _exclude_branch(self, branches: Any, branch_name: Any) -> Any: ...
    def add_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any = None) -> Any: ...
    def _add_children_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    def _get_base_diagram(self) -> Any: ...
