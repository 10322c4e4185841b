# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from abc import abstractmethod
from typing import Any
from vorl_inference.em_invoker.em_invoker import BaseEMInvoker
from vorl_pipeline.router.backend.base_adapter import BaseAdapter

class LLMRouterBaseAdapter(BaseAdapter):
    encoder: BaseEMInvoker | None
    config: Any
    router: Any
    def __init__(self, model_path: Any, config: Any, encoder: Any = None) -> None: ...
    @abstractmethod
    def _build_router(self, model_path: Any, config: Any) -> Any: ...
    async def route(self, source: Any, route_filter: Any = None, **kwargs: Any) -> Any: ...
    @abstractmethod
    async def _predict_with_threshold(self, embedding: Any) -> Any: ...
