# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any, TypeAlias
from vorl_inference.component import DMComponent
from vorl_pipeline.router.backend.base_adapter import BaseAdapter

DMRouterInput: TypeAlias = str | tuple[str, ...] | dict[str, Any]
ROUTE_QUESTION_KEY: str
TEXT_SOURCE_SEPARATOR: str
TRACE_COMPONENT_NAME: str
DEFAULT_DM_INSTRUCTIONS: str

class DMRouterAdapter(BaseAdapter, DMComponent):
    route_criteria: dict[str, str | None]
    instructions: str
    hyperparameters: dict[str, Any] | None
    default_route: str | None
    def __init__(
        self,
        dm_invoker: Any,
        route_criteria: Any,
        instructions: Any = 'Select the route that best matches the given input.',
        hyperparameters: Any = None,
        default_route: Any = None,
    ) -> None: ...
    async def route(
        self,
        source: Any,
        route_filter: Any = None,
        output_analytics: Any = False,
        **kwargs: Any,
    ) -> Any: ...
