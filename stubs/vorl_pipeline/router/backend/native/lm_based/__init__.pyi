# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'NativeLMBasedAdapter',
]

from vorl_pipeline.router.backend.native.lm_based.lm_based_adapter import NativeLMBasedAdapter as NativeLMBasedAdapter
