# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from os import PathLike
from typing import Any, TypeAlias
from vorl_inference.schema.attachment import Attachment, URLAttachment
from vorl_pipeline.router.backend.base_adapter import BaseAdapter
from vorl_pipeline.router.router import BaseRouter

RouteExamples: TypeAlias = dict[str, list[str | Attachment | URLAttachment | tuple[str | Attachment | URLAttachment, ...]]]
RouterInput: TypeAlias = str | Attachment | URLAttachment | tuple[str | Attachment | URLAttachment, ...] | bytes
DEFAULT_SIMILARITY_THRESHOLD: float

class SemanticRouter(BaseRouter):
    backend: BaseAdapter
    def __init__(self, backend: BaseAdapter, default_route: str, valid_routes: set[str]) -> None: ...
    async def embed_routes(self) -> Any: ...
    @classmethod
    def from_preset(
        cls,
        backend: Any,
        preset_name: str,
        modality: Any = ...,
        strategy: Any = ...,
        default_route: str | None = None,
        valid_routes: set[str] | None = None,
        model_id: Any = None,
        credentials: Any = None,
        config: Any = None,
        **kwargs: Any,
    ) -> SemanticRouter: ...
    @classmethod
    def from_file(
        cls,
        backend_type: Any,
        strategy: Any,
        file_path: str | PathLike[str],
        default_route: str,
        valid_routes: set[str],
        **kwargs: Any,
    ) -> SemanticRouter: ...
    @classmethod
    def aurelio(
        cls,
        default_route: str,
        valid_routes: set[str],
        encoder: Any,
        strategy: Any = ...,
        similarity_threshold: float = 0.5,
        route_examples: Any = None,
        index: Any = None,
        **kwargs: Any,
    ) -> SemanticRouter: ...
    @classmethod
    def native(
        cls,
        default_route: str,
        valid_routes: set[str],
        em_invoker: Any,
        strategy: Any = ...,
        similarity_threshold: float = 0.5,
        route_examples: Any = None,
        route_embeddings: Any = None,
    ) -> SemanticRouter: ...
    @classmethod
    def knn(
        cls,
        default_route: str,
        valid_routes: set[str],
        model_path: Any,
        config: Any,
        encoder: Any = None,
    ) -> SemanticRouter: ...
    async def _select_route(self, source: Any, route_filter: Any = None) -> Any: ...
