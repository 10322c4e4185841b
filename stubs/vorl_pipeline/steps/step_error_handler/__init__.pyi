# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'EmptyStepErrorHandler',
    'FallbackStepErrorHandler',
    'KeepStepErrorHandler',
    'RaiseStepErrorHandler',
]

from vorl_pipeline.steps.step_error_handler.empty_step_error_handler import EmptyStepErrorHandler as EmptyStepErrorHandler
from vorl_pipeline.steps.step_error_handler.fallback_step_error_handler import FallbackStepErrorHandler as FallbackStepErrorHandler
from vorl_pipeline.steps.step_error_handler.keep_step_error_handler import KeepStepErrorHandler as KeepStepErrorHandler
from vorl_pipeline.steps.step_error_handler.raise_step_error_handler import RaiseStepErrorHandler as RaiseStepErrorHandler
