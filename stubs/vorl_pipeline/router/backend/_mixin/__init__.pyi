# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'SemanticAdapterMixin',
]

from vorl_pipeline.router.backend._mixin.semantic_adapter_mixin import SemanticAdapterMixin as SemanticAdapterMixin
