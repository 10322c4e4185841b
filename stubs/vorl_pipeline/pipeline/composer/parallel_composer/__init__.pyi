# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_pipeline.steps._func import parallel as parallel_

class ParallelComposer:
    def __init__(
        self,
        parent: Any,
        *,
        squash: Any = True,
        input_states: Any = None,
        input_map: Any = None,
        copy_keys: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
        name: Any = None,
        max_concurrency: Any = None,
    ) -> None: ...
    def fork(self, branch: Any) -> Any: ...
    def end(self) -> Any: ...
