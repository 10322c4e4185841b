# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from semantic_router.index.local import LocalIndex
from typing import Any
from vorl_pipeline.router.backend._mixin.batch_embedding_mixin import BatchEmbeddingMixin

class EmbeddedLocalIndex(LocalIndex, BatchEmbeddingMixin):
    @classmethod
    async def from_routes(
        cls,
        routes: Any,
        encoder: Any,
        batch_config: Any = ...,
        allow_partial: Any = False,
    ) -> Any: ...
