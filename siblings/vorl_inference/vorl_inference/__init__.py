"""Model-invocation library of the vorl family.

Attachments and model records (`vorl_inference.schema`), LM, DM and EM invokers,
the components that call them, prompt builders, the LM request processor, invoker
errors and trace-attribute validation.
"""

from vorl_inference.exceptions import BaseInvokerError
from vorl_inference.tracing import validate_trace_attributes

__all__ = ["BaseInvokerError", "validate_trace_attributes"]
