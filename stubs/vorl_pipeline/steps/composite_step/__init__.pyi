# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from abc import ABC, abstractmethod
from typing import Any
from vorl_core.retry import RetryConfig
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from vorl_pipeline.types import CacheConfig

class BaseCompositeStep(BasePipelineStep, ABC):
    def __init__(
        self,
        name: str,
        retry_config: RetryConfig | None = None,
        error_handler: BaseStepErrorHandler | None = None,
        cache: CacheConfig | None = None,
    ) -> None: ...
    def add_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any = None) -> Any: ...
    @abstractmethod
    def apply_exclusions(self, exclusions: Any) -> Any: ...
    @abstractmethod
    def _get_child_steps(self) -> Any: ...
    @abstractmethod
    def _add_children_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any) -> Any: ...
    @abstractmethod
    def _get_base_diagram(self) -> Any: ...
    def get_mermaid_diagram(self) -> Any: ...
