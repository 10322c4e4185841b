# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'CheckpointIdMismatchError',
    'CheckpointSaverError',
    'DataStoreSaver',
]

from vorl_pipeline.pipeline.checkpoint.data_store_saver import DataStoreSaver as DataStoreSaver
from vorl_pipeline.pipeline.checkpoint.exceptions import CheckpointIdMismatchError as CheckpointIdMismatchError
from vorl_pipeline.pipeline.checkpoint.exceptions import CheckpointSaverError as CheckpointSaverError
