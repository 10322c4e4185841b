# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from enum import StrEnum
from typing import Any
from vorl_pipeline.router.backend.llmrouter.classifier.llmrouter_adapter import LLMRouterBaseAdapter

class MLPModelType(StrEnum):
    PYTORCH = 'pytorch'
    SKLEARN = 'sklearn'

class LLMRouterMLPAdapter(LLMRouterBaseAdapter):
    device: str
    model: Any
    model_type: str | None
    def __init__(
        self,
        model_path: Any,
        config: Any,
        encoder: Any = None,
        device: Any = 'cpu',
        hyperparameters: Any = None,
    ) -> None: ...
    def _build_router(self, model_path: Any, config: Any) -> Any: ...
    async def _predict_with_threshold(self, embedding: Any) -> Any: ...
