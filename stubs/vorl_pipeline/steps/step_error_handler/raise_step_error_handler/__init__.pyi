# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler

class RaiseStepErrorHandler(BaseStepErrorHandler):
    def _handle(self, error: Any, state: Any, runtime: Any, context: Any) -> Any: ...
    def __init__(self) -> None: ...
