# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any

def resolve_router_provider_error(error: Any, class_name: Any) -> Any: ...
