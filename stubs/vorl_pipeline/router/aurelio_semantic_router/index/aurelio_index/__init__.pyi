# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'BaseAurelioIndex',
]

from aurelio_sdk.logger import CustomLogger
from vorl_pipeline.router.backend.aurelio.index.aurelio_index import BaseAurelioIndex as BaseAurelioIndex

logger: CustomLogger
