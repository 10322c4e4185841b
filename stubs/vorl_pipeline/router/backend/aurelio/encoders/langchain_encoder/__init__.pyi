# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from semantic_router.encoders.base import DenseEncoder
from typing import Any

class LangchainEmbeddingsEncoder(DenseEncoder):
    def __init__(
        self,
        embeddings: Any,
        name: Any = 'langchain-embeddings-encoder',
        score_threshold: Any = 0.5,
    ) -> None: ...
    def __call__(self, docs: Any) -> Any: ...
    async def acall(self, docs: Any) -> Any: ...
    def model_post_init(self, context: Any, /) -> None: ...
