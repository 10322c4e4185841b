# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any, Literal, overload
from vorl_inference.dm_invoker.dm_invoker import BaseDMInvoker
from vorl_pipeline.router.backend.base_adapter import BaseAdapter
from vorl_pipeline.router.router import BaseRouter
from vorl_pipeline.router.schema import RouterOutput

class DMRouter(BaseRouter):
    backend: BaseAdapter
    def __init__(
        self,
        dm_invoker: BaseDMInvoker,
        route_criteria: Any,
        default_route: str,
        instructions: Any = 'Select the route that best matches the given input.',
        hyperparameters: Any = None,
        output_analytics: Any = False,
    ) -> None: ...
    @overload
    async def route(
        self,
        source: str | tuple[str, ...] | dict[str, Any],
        route_filter: set[str] | None = None,
        output_analytics: Literal[False] | None = None,
    ) -> str: ...
    @overload
    async def route(
        self,
        source: str | tuple[str, ...] | dict[str, Any],
        route_filter: set[str] | None,
        output_analytics: Literal[True],
    ) -> RouterOutput: ...
    @overload
    async def route(
        self,
        source: str | tuple[str, ...] | dict[str, Any],
        route_filter: set[str] | None = None,
        *,
        output_analytics: Literal[True],
    ) -> RouterOutput: ...
    @overload
    async def route(
        self,
        source: str | tuple[str, ...] | dict[str, Any],
        route_filter: set[str] | None = None,
        output_analytics: bool | None = None,
    ) -> str | RouterOutput: ...
    async def _select_route(self, source: Any, route_filter: Any = None) -> Any: ...
