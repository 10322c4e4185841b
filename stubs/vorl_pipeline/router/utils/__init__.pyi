# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any

def encode_bytes(value: Any, recursive: Any = False) -> Any: ...
