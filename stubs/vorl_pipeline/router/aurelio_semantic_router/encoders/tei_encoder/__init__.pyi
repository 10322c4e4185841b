# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'TEIEncoder',
]

from aurelio_sdk.logger import CustomLogger
from vorl_pipeline.router.backend.aurelio.encoders.tei_encoder import TEIEncoder as TEIEncoder

logger: CustomLogger
