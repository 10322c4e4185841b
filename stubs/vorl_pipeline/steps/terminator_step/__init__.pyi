# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_pipeline.steps.pipeline_step import BasePipelineStep

class TerminatorStep(BasePipelineStep):
    @property
    def output_state_keys(self) -> Any: ...
    def add_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any = None) -> Any: ...
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any: ...
