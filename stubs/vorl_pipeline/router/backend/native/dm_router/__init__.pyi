# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'DMRouterAdapter',
]

from vorl_pipeline.router.backend.native.dm_router.dm_router_adapter import DMRouterAdapter as DMRouterAdapter
