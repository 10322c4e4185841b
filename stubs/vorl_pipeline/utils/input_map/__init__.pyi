# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from langgraph.types import Command
from pydantic.main import BaseModel
from typing import Any, TypeAlias

PipelineState: TypeAlias = dict[str, Any] | BaseModel | Command | None
DOT_NOTATION: str

def shallow_dump(state: dict[str, Any] | BaseModel | Command | None) -> dict[str, Any]: ...

def resolve_dotted_path(obj: Any, path: str) -> Any: ...
