# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from langgraph.types import Command
from pydantic.main import BaseModel
from typing import Any, TypeAlias
from vorl_pipeline.types import Group, Val

InputMapSpec: TypeAlias = dict[str, str | Val | Group] | list[str | dict[str, str] | dict[str, Val] | dict[str, Group]]
PipelineState: TypeAlias = dict[str, Any] | BaseModel | Command | None
DOT_NOTATION: str

class HasInputsMixin:
    input_map: dict[str, str | Val | Group]
    def __init__(self, input_map: Any = None) -> None: ...
    @property
    def input_state_keys(self) -> Any: ...
