# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'LMRouterAdapter',
]

from vorl_pipeline.router.backend.native.lm_router.lm_router_adapter import LMRouterAdapter as LMRouterAdapter
