# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_pipeline.steps.conditional_step import ConditionalStep

class GuardStep(ConditionalStep):
    def __init__(
        self,
        name: Any,
        condition: Any,
        success_branch: Any,
        failure_branch: Any = None,
        output_state: Any = None,
        input_map: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
    ) -> None: ...
