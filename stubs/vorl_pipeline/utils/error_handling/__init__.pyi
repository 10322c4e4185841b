# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from langgraph.types import Command
from pydantic.main import BaseModel
from typing import Any, TypeAlias
from vorl_pipeline.exceptions import PipelineValueError

PipelineState: TypeAlias = dict[str, Any] | BaseModel | Command | None

class ErrorContext(BaseModel):
    exception: BaseException
    step_name: str
    step_type: str
    state: dict[str, Any] | BaseModel | Command | None = ...
    operation: str = ...
    additional_context: str | None = ...
    def __str__(self) -> Any: ...

class ValidationError(PipelineValueError): ...

def create_error_context(
    exception: Exception,
    step_name: str,
    step_type: str,
    state: dict[str, Any] | BaseModel | Command | None,
    operation: str,
    **kwargs: Any,
) -> ErrorContext: ...
