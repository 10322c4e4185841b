# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from pydantic.main import BaseModel
from typing import Any
from vorl_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorl_pipeline.router.backend.base_adapter import BaseAdapter
from vorl_pipeline.router.router import BaseRouter

DEFAULT_LM_OUTPUT_KEY: str

class LMRouterPresetKwargs(BaseModel):
    lm_invoker_kwargs: dict[str, Any] | None = ...
    prompt_builder_kwargs: dict[str, Any] | None = ...
    lm_output_key: str = ...
    default_route: str = ...
    valid_routes: set[str] = ...

class LMRouter(BaseRouter):
    lm_output_key: str
    backend: BaseAdapter
    def __init__(
        self,
        lm_invoker: BaseLMInvoker,
        default_route: str,
        valid_routes: set[str],
        fallback_lms: list[BaseLMInvoker] | None = None,
        lm_output_key: Any = 'route',
    ) -> None: ...
    @classmethod
    def from_preset(cls, modality: Any, preset_kwargs: Any = None, **kwargs: Any) -> Any: ...
    async def _select_route(self, source: Any, route_filter: Any = None) -> Any: ...
