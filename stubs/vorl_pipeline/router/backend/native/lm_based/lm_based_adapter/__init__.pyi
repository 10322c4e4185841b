# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_inference.request_processor import LMRequestProcessor
from vorl_inference.schema.lm import OutputTransformerType
from vorl_pipeline.router.backend.base_adapter import BaseAdapter

DEFAULT_LM_OUTPUT_KEY: str
DEFAULT_PRESET_MAPPING: dict[str, tuple[str, str, str]]
DEFAULT_OUTPUT_TRANSFORMER: OutputTransformerType

class NativeLMBasedAdapter(BaseAdapter):
    lm_request_processor: LMRequestProcessor
    lm_output_key: str
    def __init__(self, lm_request_processor: Any, lm_output_key: Any = 'route') -> None: ...
    async def route(self, source: Any, route_filter: Any = None, **kwargs: Any) -> Any: ...
    @classmethod
    def from_preset(
        cls,
        modality: Any = 'image',
        lm_invoker_kwargs: Any = None,
        prompt_builder_kwargs: Any = None,
        lm_output_key: Any = 'route',
    ) -> Any: ...
