# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'ErrorContext',
    'HasInputsMixin',
    'ValidationError',
    'combine_mermaid_diagrams',
    'create_edge',
    'create_error_context',
    'execute_callable',
    'execute_sequential_steps',
    'extract_step_diagrams',
    'retry_config_to_langgraph_policy',
]

from vorl_pipeline.utils.async_utils import execute_callable as execute_callable
from vorl_pipeline.utils.error_handling import ErrorContext as ErrorContext
from vorl_pipeline.utils.error_handling import ValidationError as ValidationError
from vorl_pipeline.utils.error_handling import create_error_context as create_error_context
from vorl_pipeline.utils.graph import create_edge as create_edge
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin as HasInputsMixin
from vorl_pipeline.utils.mermaid import combine_mermaid_diagrams as combine_mermaid_diagrams
from vorl_pipeline.utils.mermaid import extract_step_diagrams as extract_step_diagrams
from vorl_pipeline.utils.retry_converter import retry_config_to_langgraph_policy as retry_config_to_langgraph_policy
from vorl_pipeline.utils.step_execution import execute_sequential_steps as execute_sequential_steps
