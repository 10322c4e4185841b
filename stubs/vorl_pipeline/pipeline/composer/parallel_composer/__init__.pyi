# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from collections.abc import Sequence
from typing import Any, Self
from vorl_pipeline.pipeline.composer.composer import Composer
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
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
    def fork(self, branch: BasePipelineStep | Sequence[BasePipelineStep]) -> Self: ...
    def end(self) -> Composer: ...
