# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from collections.abc import Callable
from typing import Any
from vorl_core.retry import RetryConfig
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from vorl_pipeline.types import CacheConfig, Group, Val
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin

class GoToStep(BasePipelineStep, HasInputsMixin):
    target: Val | str | Callable[[dict[str, Any]], str]
    output_state: str | None
    allow_end: bool
    def __init__(
        self,
        name: str,
        target: Val | str | Callable[..., Any],
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        output_state: str | None = None,
        allow_end: bool = True,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    async def execute_direct(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    def add_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any = None) -> Any: ...
    def get_mermaid_diagram(self, indent: Any = 0) -> Any: ...
