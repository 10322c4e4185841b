"""Model-invocation library of the vorl family: invoker errors and trace-attribute validation."""

from vorl_inference.exceptions import BaseInvokerError
from vorl_inference.tracing import validate_trace_attributes

__all__ = ["BaseInvokerError", "validate_trace_attributes"]
