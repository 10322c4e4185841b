# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'NativeLMBasedAdapter',
    'NativeSimilarityAdapter',
]

from vorl_pipeline.router.backend.native.lm_based.lm_based_adapter import NativeLMBasedAdapter as NativeLMBasedAdapter
from vorl_pipeline.router.backend.native.semantic.similarity_adapter import NativeSimilarityAdapter as NativeSimilarityAdapter
