# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from numpy import ndarray
from semantic_router.route import Route
from typing import Any, Self, TypeAlias
from vorl_datastore.core.filters.schema import QueryOptions
from vorl_datastore.data_store.base import BaseDataStore
from vorl_pipeline.router.backend.aurelio.index.aurelio_index import BaseAurelioIndex

Vector: TypeAlias = list[float]
DEFAULT_GET_ALL_QUERY_OPTION: QueryOptions
ROUTE_PAYLOAD_KEY: str
UTTERANCE_PAYLOAD_KEY: str
CONTENT_TYPE_KEY: str

class DataStoreAdapterIndex(BaseAurelioIndex):
    def __init__(self, data_store: BaseDataStore, query_option: QueryOptions = ..., **kwargs: Any) -> None: ...
    @classmethod
    async def from_routes(
        cls,
        routes: list[Route],
        data_store: BaseDataStore,
        batch_size: int | None = None,
    ) -> Self: ...
    def set_local_routes(self, routes: list[Route]) -> None: ...
    def __len__(self) -> int: ...
    def add(
        self,
        embeddings: list[list[float]],
        routes: list[str],
        utterances: list[Any],
        function_schemas: list[dict[str, Any]] | None = None,
        metadata_list: list[dict[str, Any]] | None = None,
        batch_size: int | None = None,
    ) -> None: ...
    async def aadd(
        self,
        embeddings: list[list[float]],
        routes: list[str],
        utterances: list[Any],
        function_schemas: list[dict[str, Any]] | None = None,
        metadata_list: list[dict[str, Any]] | None = None,
        batch_size: int | None = None,
    ) -> None: ...
    def get_routes(self, **kwargs: Any) -> dict[str, list]: ...
    def query(
        self,
        vector: ndarray,
        top_k: int = 5,
        route_filter: list[str] | None = None,
        retrieval_params: dict | None = None,
        **kwargs: Any,
    ) -> tuple[ndarray, list[str]]: ...
    def is_ready(self, **kwargs: Any) -> bool: ...
    async def ais_ready(self, **kwargs: Any) -> bool: ...
    def get_utterances(self, include_metadata: Any = False) -> Any: ...
    def load_routes_from_json(self, file_path: str, transform_utterance: Any = None, **kwargs: Any) -> None: ...
    def load_routes_from_dict(
        self,
        routes: list[Route] | dict[str, list[Any]],
        transform_utterance: Any = None,
        **kwargs: Any,
    ) -> None: ...
    def model_post_init(self, context: Any, /) -> None: ...
