# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any

def safe_deepcopy(obj: Any) -> Any: ...
