# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any, TypeAlias
from vorl_inference.schema.attachment import Attachment, URLAttachment
from vorl_pipeline.router.backend.base_adapter import BaseAdapter
from vorl_pipeline.router.router import BaseRouter

RouteExamples: TypeAlias = dict[str, list[str | Attachment | URLAttachment | tuple[str | Attachment | URLAttachment, ...]]]
RouterInput: TypeAlias = str | Attachment | URLAttachment | tuple[str | Attachment | URLAttachment, ...] | bytes
DEFAULT_SIMILARITY_THRESHOLD: float

class SemanticRouter(BaseRouter):
    backend: BaseAdapter
    def __init__(self, backend: Any, default_route: Any, valid_routes: Any) -> None: ...
    async def embed_routes(self) -> Any: ...
    @classmethod
    def from_preset(
        cls,
        backend: Any,
        preset_name: Any,
        modality: Any = ...,
        strategy: Any = ...,
        default_route: Any = None,
        valid_routes: Any = None,
        model_id: Any = None,
        credentials: Any = None,
        config: Any = None,
        **kwargs: Any,
    ) -> Any: ...
    @classmethod
    def from_file(
        cls,
        backend_type: Any,
        strategy: Any,
        file_path: Any,
        default_route: Any,
        valid_routes: Any,
        **kwargs: Any,
    ) -> Any: ...
    @classmethod
    def aurelio(
        cls,
        default_route: Any,
        valid_routes: Any,
        encoder: Any,
        strategy: Any = ...,
        similarity_threshold: Any = 0.5,
        route_examples: Any = None,
        index: Any = None,
        **kwargs: Any,
    ) -> Any: ...
    @classmethod
    def native(
        cls,
        default_route: Any,
        valid_routes: Any,
        em_invoker: Any,
        strategy: Any = ...,
        similarity_threshold: Any = 0.5,
        route_examples: Any = None,
        route_embeddings: Any = None,
    ) -> Any: ...
    @classmethod
    def knn(
        cls,
        default_route: Any,
        valid_routes: Any,
        model_path: Any,
        config: Any,
        encoder: Any = None,
    ) -> Any: ...
    async def _select_route(self, source: Any, route_filter: Any = None) -> Any: ...
