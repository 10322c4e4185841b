# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'ExclusionSet',
    'ExclusionManager',
]

from vorl_pipeline.exclusions.exclusion_manager import ExclusionManager as ExclusionManager
from vorl_pipeline.exclusions.exclusion_set import ExclusionSet as ExclusionSet
