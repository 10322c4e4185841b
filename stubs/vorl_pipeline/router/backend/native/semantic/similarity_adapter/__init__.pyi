# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_inference.component import EMComponent
from vorl_pipeline.router.backend._mixin.semantic_adapter_mixin import SemanticAdapterMixin
from vorl_pipeline.router.backend.base_adapter import BaseAdapter

LAZY_EMBED_DEPRECATION_WARNING: str

class NativeSimilarityAdapter(BaseAdapter, SemanticAdapterMixin, EMComponent):
    similarity_threshold: float
    route_examples: dict[str, list[str]]
    def __init__(
        self,
        em_invoker: Any,
        route_examples: Any = None,
        similarity_threshold: Any = 0.5,
        route_embeddings: Any = None,
    ) -> None: ...
    @classmethod
    def from_file(cls, file_path: Any, em_invoker: Any, **kwargs: Any) -> Any: ...
    async def route(self, source: Any, route_filter: Any = None, **kwargs: Any) -> Any: ...
    async def embed_routes(self) -> Any: ...
