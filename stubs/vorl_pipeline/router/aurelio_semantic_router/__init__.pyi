# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from vorl_pipeline.router.aurelio_semantic_router.aurelio_semantic_router import AurelioSemanticRouter as AurelioSemanticRouter
