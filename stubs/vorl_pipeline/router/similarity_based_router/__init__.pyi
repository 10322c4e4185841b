# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_inference.em_invoker.em_invoker import BaseEMInvoker
from vorl_pipeline.router.backend.base_adapter import BaseAdapter
from vorl_pipeline.router.router import BaseRouter

class SimilarityBasedRouter(BaseRouter):
    em_invoker: BaseEMInvoker
    route_examples: dict[str, list[str]]
    similarity_threshold: float
    backend: BaseAdapter
    def __init__(
        self,
        em_invoker: Any,
        route_examples: Any,
        default_route: str,
        similarity_threshold: float = 0.5,
    ) -> None: ...
    async def _select_route(self, source: Any, route_filter: Any = None) -> Any: ...
    def clear_cache(self) -> Any: ...
