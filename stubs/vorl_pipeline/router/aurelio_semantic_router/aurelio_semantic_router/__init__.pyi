# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any, TypeAlias
from vorl_inference.schema.attachment import Attachment, URLAttachment
from vorl_pipeline.router.router import BaseRouter

RouteExamples: TypeAlias = dict[str, list[str | Attachment | URLAttachment | tuple[str | Attachment | URLAttachment, ...]]]
RouterInput: TypeAlias = str | Attachment | URLAttachment | tuple[str | Attachment | URLAttachment, ...] | bytes

class AurelioSemanticRouter(BaseRouter):
    route_layer: Any
    def __init__(
        self,
        default_route: Any,
        valid_routes: Any,
        encoder: Any,
        routes: Any = None,
        index: Any = None,
        auto_sync: Any = 'local',
        **kwargs: Any,
    ) -> None: ...
    @classmethod
    def from_preset(cls, modality: Any, preset_name: Any, preset_kwargs: Any = None, **kwargs: Any) -> Any: ...
    @classmethod
    def from_file(cls, default_route: Any, valid_routes: Any, file_path: Any) -> Any: ...
    async def _select_route(self, source: Any, route_filter: Any = None) -> Any: ...
