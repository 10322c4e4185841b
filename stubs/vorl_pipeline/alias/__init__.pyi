# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from langgraph.types import Command
from pydantic.main import BaseModel
from typing import Any, TypeAlias
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.types import Group, Val

TYPE_CHECKING: bool
PipelineSteps: TypeAlias = BasePipelineStep | list[BasePipelineStep]
PipelineState: TypeAlias = dict[str, Any] | BaseModel | Command | None
InputMapSpec: TypeAlias = dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]]
