# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from aurelio_sdk.logger import CustomLogger
from typing import Any
from vorl_pipeline.router.backend.aurelio.index.aurelio_index import BaseAurelioIndex

logger: CustomLogger

class AzureAISearchAurelioIndexConstants:
    CONTENT_FIELD: str
    SCORE_FIELD: str
    VECTOR_FIELD: str
    VECTOR_SEARCH_TYPE: str

class AzureAISearchAurelioIndexDefaults:
    ROUTE_FIELD_NAME: str
    KEY_FIELD_NAME: str
    MAX_TOP_K: int
    MAX_SEARCH_ITERATIONS: int

class AzureAISearchAurelioIndex(BaseAurelioIndex):
    client: Any = ...
    route_field_name: str = ...
    max_top_k: int = ...
    max_search_iterations: int = ...
    key_field_name: str = ...
    def __init__(
        self,
        endpoint: Any,
        index_name: Any,
        api_key: Any,
        route_field_name: Any = 'route',
        max_top_k: Any = 1000,
        max_search_iterations: Any = 5,
        key_field_name: Any = 'id',
    ) -> None: ...
    def get_routes(self) -> Any: ...
    def query(self, vector: Any, top_k: Any = 5, route_filter: Any = None) -> Any: ...
    def __len__(self) -> Any: ...
