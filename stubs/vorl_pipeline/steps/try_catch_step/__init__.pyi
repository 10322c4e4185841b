# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any, TypeVar
from vorl_core.retry import RetryConfig
from vorl_pipeline.steps.composite_step import BaseCompositeStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from vorl_pipeline.types import CacheConfig

_Steps = TypeVar('_Steps', bound=BasePipelineStep)
_OtherSteps = TypeVar('_OtherSteps', bound=BasePipelineStep)

class TryCatchStep(BaseCompositeStep):
    body: list[BasePipelineStep]
    fallback: list[BasePipelineStep]
    catch: tuple[type[Exception], ...]
    caught_exception_state: str | None
    def __init__(
        self,
        name: str,
        body: BasePipelineStep | list[_Steps],
        fallback: BasePipelineStep | list[_OtherSteps] | None = None,
        catch: tuple[type[BaseException], ...] = ...,
        caught_exception_state: str | None = None,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
    ) -> None: ...
    @property
    def output_state_keys(self) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
    def _add_children_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any) -> Any: ...
    def apply_exclusions(self, exclusions: Any) -> Any: ...
    def _get_child_steps(self) -> Any: ...
    def _get_base_diagram(self) -> Any: ...
