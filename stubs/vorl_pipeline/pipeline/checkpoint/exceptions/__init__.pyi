# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from vorl_pipeline.exceptions import BasePipelineError

class CheckpointSaverError(BasePipelineError): ...

class CheckpointIdMismatchError(CheckpointSaverError): ...
