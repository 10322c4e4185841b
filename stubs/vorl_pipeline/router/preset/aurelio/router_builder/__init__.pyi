# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from aurelio_sdk.logger import CustomLogger
from typing import Any

DEFAULT_ROUTE_NAME: str
logger: CustomLogger

def make_router_config(
    valid_routes: Any,
    encoder: Any,
    index: Any,
    default_route: Any = 'general_image',
    auto_sync: Any = 'local',
) -> Any: ...

def index_utterances_in_batches(
    encoder: Any,
    index: Any,
    routes: Any,
    utterances: Any,
    batch_size: Any,
    prepare_fn: Any = None,
    **kwargs: Any,
) -> Any: ...

def build_router_with_local_index(
    encoder: Any,
    routes_dict: Any,
    batch_size: Any = 10,
    default_route: Any = 'general_image',
    auto_sync: Any = 'local',
    prepare_fn: Any = None,
    **kwargs: Any,
) -> Any: ...

def build_router_with_data_store(
    encoder: Any,
    data_store: Any,
    routes_dict: Any,
    batch_size: Any = 10,
    default_route: Any = 'general_image',
    auto_sync: Any = 'local',
    prepare_fn: Any = None,
    **kwargs: Any,
) -> Any: ...
