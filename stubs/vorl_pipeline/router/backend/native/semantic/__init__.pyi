# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'NativeSimilarityAdapter',
]

from typing import Any
from vorl_pipeline.router.backend.native.semantic.similarity_adapter import NativeSimilarityAdapter as NativeSimilarityAdapter

def __dir__() -> Any: ...
