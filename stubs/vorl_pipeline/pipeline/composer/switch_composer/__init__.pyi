# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from collections.abc import Sequence
from typing import Any, Self
from vorl_pipeline.pipeline.composer.composer import Composer
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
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
    def case(self, key: str, branch: BasePipelineStep | Sequence[BasePipelineStep]) -> Self: ...
    def default(self, branch: BasePipelineStep | Sequence[BasePipelineStep]) -> Self: ...
    def end(self) -> Composer: ...
