# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'ClassifierRouter',
    'DMRouter',
    'LMBasedRouter',
    'LMRouter',
    'RuleBasedRouter',
    'SemanticRouter',
    'SimilarityBasedRouter',
]

from typing import Any
from vorl_pipeline.router.aurelio_semantic_router.aurelio_semantic_router import AurelioSemanticRouter as AurelioSemanticRouter
from vorl_pipeline.router.classifier_router import ClassifierRouter as ClassifierRouter
from vorl_pipeline.router.dm_router import DMRouter as DMRouter
from vorl_pipeline.router.lm_based_router import LMBasedRouter as LMBasedRouter
from vorl_pipeline.router.lm_router import LMRouter as LMRouter
from vorl_pipeline.router.rule_based_router import RuleBasedRouter as RuleBasedRouter
from vorl_pipeline.router.semantic_router import SemanticRouter as SemanticRouter
from vorl_pipeline.router.similarity_based_router import SimilarityBasedRouter as SimilarityBasedRouter

def __dir__() -> Any: ...
