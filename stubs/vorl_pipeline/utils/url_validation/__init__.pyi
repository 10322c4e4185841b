# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any

def is_safe_url(url: Any, allowed_schemes: Any, allowed_hostname: Any = None) -> Any: ...
