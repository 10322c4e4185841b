# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'TypedDict',
    'is_typeddict',
]

from typing import TypedDict as TypedDict
from typing import is_typeddict as is_typeddict
