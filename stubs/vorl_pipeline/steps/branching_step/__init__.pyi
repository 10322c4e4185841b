# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from abc import ABCMeta, abstractmethod
from typing import Any
from vorl_pipeline.steps.composite_step import BaseCompositeStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep

class BranchingStep(BaseCompositeStep, metaclass=ABCMeta):
    branches: dict[str, BasePipelineStep | list[BasePipelineStep]]
    def apply_exclusions(self, exclusions: Any) -> Any: ...
    @abstractmethod
    def _exclude_branch(self, branches: Any, branch_name: Any) -> Any: ...
    def _get_child_steps(self) -> Any: ...
