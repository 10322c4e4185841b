# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'LangchainEmbeddingsEncoder',
]

from aurelio_sdk.logger import CustomLogger
from vorl_pipeline.router.backend.aurelio.encoders.langchain_encoder import LangchainEmbeddingsEncoder as LangchainEmbeddingsEncoder

logger: CustomLogger
