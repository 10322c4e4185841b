# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from abc import ABC, abstractmethod
from logging import Logger
from typing import Any, Literal, overload
from vorl_core.schema.component import Component
from vorl_pipeline.router.schema import RouterOutput

class BaseRouter(Component, ABC):
    default_route: str
    valid_routes: set[str]
    output_analytics: bool
    logger: Logger
    def __init__(self, default_route: str, valid_routes: set[str], output_analytics: bool = False) -> None: ...
    async def _run(self, **kwargs: Any) -> Any: ...
    @overload
    async def route(
        self,
        source: Any,
        route_filter: set[str] | None = None,
        output_analytics: Literal[False] | None = None,
    ) -> str: ...
    @overload
    async def route(
        self,
        source: Any,
        route_filter: set[str] | None,
        output_analytics: Literal[True],
    ) -> RouterOutput: ...
    @overload
    async def route(
        self,
        source: Any,
        route_filter: set[str] | None = None,
        *,
        output_analytics: Literal[True],
    ) -> RouterOutput: ...
    @overload
    async def route(
        self,
        source: Any,
        route_filter: set[str] | None = None,
        output_analytics: bool | None = None,
    ) -> str | RouterOutput: ...
    @abstractmethod
    async def _select_route(self, source: Any, route_filter: Any = None) -> Any: ...
