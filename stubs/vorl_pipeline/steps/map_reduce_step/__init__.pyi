# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from collections.abc import Callable
from typing import Any
from vorl_core.retry import RetryConfig
from vorl_core.schema.component import Component
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from vorl_pipeline.types import CacheConfig, Group, Val
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin

class MapReduceStep(BasePipelineStep, HasInputsMixin):
    map_func: Component | Callable[[dict[str, Any]], Any]
    reduce_func: Callable[[list[Any]], Any]
    output_state: str
    use_thread: bool
    def __init__(
        self,
        name: str,
        output_state: str,
        map_func: Component | Callable[[dict[str, Any]], Any],
        reduce_func: Callable[[list[Any]], Any] = ...,
        input_map: dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]] | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
        max_concurrency: int | None = None,
        use_thread: bool = True,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
