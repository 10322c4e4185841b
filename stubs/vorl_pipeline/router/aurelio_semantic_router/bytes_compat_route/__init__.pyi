# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'BytesCompatRoute',
]

from aurelio_sdk.logger import CustomLogger
from vorl_pipeline.router.backend.aurelio.bytes_compat_route import BytesCompatRoute as BytesCompatRoute

logger: CustomLogger
