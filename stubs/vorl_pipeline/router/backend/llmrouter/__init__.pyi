# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'LLMRouterKNNAdapter',
    'LLMRouterMLPAdapter',
    'LLMRouterSVMAdapter',
]

from vorl_pipeline.router.backend.llmrouter.classifier.knn_adapter import LLMRouterKNNAdapter as LLMRouterKNNAdapter
from vorl_pipeline.router.backend.llmrouter.classifier.mlp_adapter import LLMRouterMLPAdapter as LLMRouterMLPAdapter
from vorl_pipeline.router.backend.llmrouter.classifier.svm_adapter import LLMRouterSVMAdapter as LLMRouterSVMAdapter
