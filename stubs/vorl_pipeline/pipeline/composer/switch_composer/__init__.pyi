# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_pipeline.steps._func import switch as switch_

class SwitchComposer:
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
    def case(self, key: Any, branch: Any) -> Any: ...
    def default(self, branch: Any) -> Any: ...
    def end(self) -> Any: ...
