# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from collections.abc import Callable
from typing import Any
from vorl_core.schema.component import Component
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin

class MapReduceStep(BasePipelineStep, HasInputsMixin):
    map_func: Component | Callable[[dict[str, Any]], Any]
    reduce_func: Callable[[list[Any]], Any]
    output_state: str
    use_thread: bool
    def __init__(
        self,
        name: Any,
        output_state: Any,
        map_func: Any,
        reduce_func: Any = ...,
        input_map: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
        max_concurrency: Any = None,
        use_thread: Any = True,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
