# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from collections.abc import Callable
from typing import Any
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler

class FallbackStepErrorHandler(BaseStepErrorHandler):
    fallback: Callable[..., Any]
    def _handle(self, error: Any, state: Any, runtime: Any, context: Any) -> Any: ...
    def __init__(self, fallback: Any) -> None: ...
