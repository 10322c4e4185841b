# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_pipeline.router.backend.base_adapter import BaseAdapter
from vorl_pipeline.router.router import BaseRouter

class ClassifierRouter(BaseRouter):
    backend: BaseAdapter
    def __init__(self, backend: Any, default_route: str, valid_routes: set[str]) -> None: ...
    @classmethod
    def mlp(
        cls,
        model_path: Any,
        default_route: str,
        valid_routes: set[str],
        config: Any,
        encoder: Any = None,
        device: Any = 'cpu',
        hyperparameters: Any = None,
    ) -> Any: ...
    @classmethod
    def svm(
        cls,
        model_path: Any,
        default_route: str,
        valid_routes: set[str],
        config: Any,
        encoder: Any = None,
    ) -> Any: ...
    async def _select_route(self, source: Any, route_filter: Any = None) -> Any: ...
