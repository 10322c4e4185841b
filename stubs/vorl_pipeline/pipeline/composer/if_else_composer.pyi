# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_pipeline.steps._func import if_else as if_else_

class IfElseComposer:
    def __init__(
        self,
        parent: Any,
        condition: Any,
        output_state: Any = None,
        input_map: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
        name: Any = None,
    ) -> None: ...
    def end(self) -> Any: ...
    def then(self, branch: Any) -> Any: ...
    def otherwise(self, branch: Any) -> Any: ...
