# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from aurelio_sdk.logger import CustomLogger
from collections.abc import Callable
from pydantic.main import BaseModel
from typing import Any

DEFAULT_BATCH_SIZE: int
logger: CustomLogger

class BatchEmbedConfig(BaseModel):
    batch_size: int = ...
    prepare_fn: Callable[..., Any] | None = ...
    max_concurrency: int | None = ...
    prepare_kwargs: dict[str, Any] | None = ...

DEFAULT_BATCH_EMBED_CONFIG: BatchEmbedConfig

class BatchEmbeddingMixin: ...
