# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'EMInvokerEncoder',
]

from aurelio_sdk.logger import CustomLogger
from vorl_pipeline.router.backend.aurelio.encoders.em_invoker_encoder import EMInvokerEncoder as EMInvokerEncoder

logger: CustomLogger
