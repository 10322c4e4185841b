# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'Composer',
    'GuardComposer',
    'IfElseComposer',
    'ParallelComposer',
    'SwitchComposer',
    'ToggleComposer',
]

from vorl_pipeline.pipeline.composer.composer import Composer as Composer
from vorl_pipeline.pipeline.composer.guard_composer import GuardComposer as GuardComposer
from vorl_pipeline.pipeline.composer.if_else_composer import IfElseComposer as IfElseComposer
from vorl_pipeline.pipeline.composer.parallel_composer import ParallelComposer as ParallelComposer
from vorl_pipeline.pipeline.composer.switch_composer import SwitchComposer as SwitchComposer
from vorl_pipeline.pipeline.composer.toggle_composer import ToggleComposer as ToggleComposer
