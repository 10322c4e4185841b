# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_pipeline.steps.composite_step import BaseCompositeStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep

class TryCatchStep(BaseCompositeStep):
    body: list[BasePipelineStep]
    fallback: list[BasePipelineStep]
    catch: tuple[type[Exception], ...]
    caught_exception_state: str | None
    def __init__(
        self,
        name: Any,
        body: Any,
        fallback: Any = None,
        catch: Any = ...,
        caught_exception_state: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    def _add_children_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any) -> Any: ...
    def apply_exclusions(self, exclusions: Any) -> Any: ...
    def _get_child_steps(self) -> Any: ...
    def _get_base_diagram(self) -> Any: ...
