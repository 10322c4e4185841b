# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from enum import StrEnum
from pydantic.main import BaseModel
from typing import TypeAlias
from vorl_inference.schema.attachment import Attachment, URLAttachment
from vorl_inference.schema.lm import TokenUsage

RouterInput: TypeAlias = str | Attachment | URLAttachment | tuple[str | Attachment | URLAttachment, ...] | bytes
RouteExamples: TypeAlias = dict[str, list[str | Attachment | URLAttachment | tuple[str | Attachment | URLAttachment, ...]]]

class ContentType(StrEnum):
    BASE64 = 'base64'
    URL = 'url'
    PLAINTEXT = 'plain_text'

class BackendType(StrEnum):
    NATIVE = 'native'
    LLMROUTER = 'llmrouter'
    AURELIO = 'aurelio'

class ModalityType(StrEnum):
    IMAGE = 'image'
    TEXT = 'text'

class SemanticRouterStrategy(StrEnum):
    SIMILARITY = 'similarity'

class ClassifierStrategy(StrEnum):
    MLP = 'mlp'
    SVM = 'svm'
    KNN = 'knn'

class FallbackReason(StrEnum):
    INVOKE_ERROR = 'invoke_error'
    NO_ANSWER = 'no_answer'
    UNKNOWN_ROUTE = 'unknown_route'

class RouterOutput(BaseModel):
    route: str
    score: float | None = ...
    scores: dict[str, float] = ...
    fallback_reason: FallbackReason | None = ...
    token_usage: TokenUsage | None = ...
