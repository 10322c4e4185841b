# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'LLMRouterKNNAdapter',
    'LLMRouterMLPAdapter',
    'LLMRouterSVMAdapter',
    'NativeLMBasedAdapter',
    'NativeSimilarityAdapter',
]

from typing import Any
from vorl_pipeline.router.backend.aurelio.aurelio_adapter import AurelioSimilarityAdapter as AurelioSimilarityAdapter
from vorl_pipeline.router.backend.llmrouter.classifier.knn_adapter import LLMRouterKNNAdapter as LLMRouterKNNAdapter
from vorl_pipeline.router.backend.llmrouter.classifier.mlp_adapter import LLMRouterMLPAdapter as LLMRouterMLPAdapter
from vorl_pipeline.router.backend.llmrouter.classifier.svm_adapter import LLMRouterSVMAdapter as LLMRouterSVMAdapter
from vorl_pipeline.router.backend.native.lm_based.lm_based_adapter import NativeLMBasedAdapter as NativeLMBasedAdapter
from vorl_pipeline.router.backend.native.semantic.similarity_adapter import NativeSimilarityAdapter as NativeSimilarityAdapter

def __dir__() -> Any: ...
