# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'get_tracer',
    'SpanAttributes',
    'SpanEvents',
]

from vorl_pipeline.observability.tracing import SpanAttributes as SpanAttributes
from vorl_pipeline.observability.tracing import SpanEvents as SpanEvents
from vorl_pipeline.observability.tracing import get_tracer as get_tracer
