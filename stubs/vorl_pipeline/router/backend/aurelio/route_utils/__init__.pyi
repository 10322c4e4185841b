# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any

def flatten_routes(routes: Any) -> Any: ...
