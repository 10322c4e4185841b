# Generated from the built extension by tools/stubgen/generate.py; do not edit.

import vorl_datastore.cache
from collections.abc import Callable
from dataclasses import dataclass
from pydantic.main import BaseModel
from typing import Any
from typing import Any as Cache

TYPE_CHECKING: bool

@dataclass(frozen=True)
class Val:
    value: Any

@dataclass(frozen=True)
class Group:
    value: str | Val
    def __post_init__(self) -> Any: ...

class PipelineInvocation(BaseModel):
    input: dict[str, Any]
    config: dict[str, Any] | None = ...
    context: dict[str, Any] | None = ...

class CacheConfig(BaseModel):
    store: vorl_datastore.cache.Cache
    name: str | None = ...
    key_func: Callable[..., str] | None = ...
