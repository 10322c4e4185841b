# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from pydantic.main import BaseModel
from typing import Any
from vorl_inference.request_processor import LMRequestProcessor, UsesLM
from vorl_pipeline.router.backend.base_adapter import BaseAdapter
from vorl_pipeline.router.router import BaseRouter

DEFAULT_LM_OUTPUT_KEY: str

class LMBasedRouterPresetKwargs(BaseModel):
    lm_invoker_kwargs: dict[str, Any] | None = ...
    prompt_builder_kwargs: dict[str, Any] | None = ...
    lm_output_key: str = ...
    default_route: str = ...
    valid_routes: set[str] = ...

class LMBasedRouter(BaseRouter, UsesLM):
    lm_request_processor: LMRequestProcessor
    lm_output_key: str
    backend: BaseAdapter
    def __init__(
        self,
        lm_request_processor: LMRequestProcessor,
        default_route: str,
        valid_routes: set[str],
        lm_output_key: Any = 'route',
    ) -> None: ...
    @classmethod
    def from_preset(cls, modality: Any, preset_kwargs: Any = None, **kwargs: Any) -> Any: ...
    @classmethod
    def native(
        cls,
        lm_request_processor: Any,
        default_route: str,
        valid_routes: set[str],
        lm_output_key: Any = 'route',
    ) -> Any: ...
    async def _select_route(self, source: Any, route_filter: Any = None) -> Any: ...
