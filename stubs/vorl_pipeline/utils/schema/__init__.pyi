# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from langgraph.types import Command
from pydantic.main import BaseModel
from typing import Any, TypeAlias

PipelineState: TypeAlias = dict[str, Any] | BaseModel | Command | None

def is_typeddict_or_basemodel(type_hint: Any) -> Any: ...

def validate_schema(schema: Any, allow_none: Any = False, default: Any = None) -> Any: ...

def filter_output_by_schema(result: Any, schema: Any) -> Any: ...

def get_json_schema(schema_type: Any) -> Any: ...
