# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'Pipeline',
    'RAGState',
    'RAGStateModel',
]

from vorl_pipeline.pipeline.pipeline import Pipeline as Pipeline
from vorl_pipeline.pipeline.states import RAGState as RAGState
from vorl_pipeline.pipeline.states import RAGStateModel as RAGStateModel
