# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from semantic_router.route import Route
from typing import Any

class BytesCompatRoute(Route):
    def to_dict(self) -> Any: ...
