# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from aurelio_sdk.logger import CustomLogger
from typing import Any, TypeAlias
from vorl_inference.schema.attachment import Attachment, URLAttachment
from vorl_pipeline.router.backend.base_adapter import BaseAdapter
from vorl_pipeline.router.schema import ModalityType

logger: CustomLogger
RouteExamples: TypeAlias = dict[str, list[str | Attachment | URLAttachment | tuple[str | Attachment | URLAttachment, ...]]]
RouterInput: TypeAlias = str | Attachment | URLAttachment | tuple[str | Attachment | URLAttachment, ...] | bytes
IMAGE_DOMAIN_SPECIFIC_ROUTES: dict
AURELIO_PRESET_MAPPING: dict[tuple[ModalityType, str], dict[str, list[str]]]
DEFAULT_IMAGE_ENCODER_MODEL: str

class AurelioSimilarityAdapter(BaseAdapter):
    encoder: Any
    route_layer: Any
    def __init__(
        self,
        encoder: Any,
        route_examples: Any = None,
        index: Any = None,
        auto_sync: Any = 'local',
        similarity_threshold: Any = 0.5,
        embed_on_init: Any = None,
        **kwargs: Any,
    ) -> None: ...
    async def route(self, source: Any, **kwargs: Any) -> Any: ...
    async def embed_routes(self) -> Any: ...
    @classmethod
    def from_file(cls, file_path: Any, encoder: Any, **kwargs: Any) -> Any: ...
    @classmethod
    def from_preset(
        cls,
        preset_name: Any,
        modality: Any = ...,
        routes: Any = None,
        encoder: Any = None,
        index: Any = None,
        similarity_threshold: Any = 0.5,
        **kwargs: Any,
    ) -> Any: ...
