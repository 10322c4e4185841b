# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from dataclasses import dataclass
from typing import Any
from vorl_pipeline.exceptions import BasePipelineError

class PipelineSchemaError(BasePipelineError, ValueError): ...

@dataclass(frozen=True)
class InferredPipelineSchemas:
    input_type: type
    state_type: type
    output_type: type

def infer_pipeline_schemas(steps: Any) -> Any: ...
