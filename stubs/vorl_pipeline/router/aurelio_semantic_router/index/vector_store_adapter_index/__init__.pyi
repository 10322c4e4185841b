# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_pipeline.router.backend.aurelio.index.aurelio_index import BaseAurelioIndex

ROUTE_PAYLOAD_KEY: str
UTTERANCE_PAYLOAD_KEY: str
CONTENT_TYPE_KEY: str
DEFAULT_FETCH_LIMIT: int

class VectorStoreAdapterIndex(BaseAurelioIndex):
    def __init__(self, index: Any, **kwargs: Any) -> None: ...
    def __len__(self) -> Any: ...
    def add(
        self,
        embeddings: Any,
        routes: Any,
        utterances: Any,
        function_schemas: Any = None,
        metadata_list: Any = None,
    ) -> Any: ...
    def get_routes(self, retrieval_params: Any = None) -> Any: ...
    def query(
        self,
        vector: Any,
        top_k: Any = 5,
        route_filter: Any = None,
        retrieval_params: Any = None,
        min_similarity: Any = 0.0,
    ) -> Any: ...
    def set_local_routes(self, routes: Any) -> Any: ...
    def is_ready(self) -> Any: ...
    async def ais_ready(self) -> Any: ...
    def model_post_init(self, context: Any, /) -> None: ...
