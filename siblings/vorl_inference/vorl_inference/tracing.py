"""Spans of model calls, and validation of caller-given trace attributes.

Span attributes may be strings, booleans, integers, floats, or homogeneous sequences
of one of those; keys must be non-empty strings. Anything else is dropped with a
warning, so tracing never fails on a bad attribute.

A failed model call is recorded on its span with the error's text masked: provider
errors often quote the request, keys included.

No span is started while no tracer provider is in place (OpenTelemetry's own would be
a no-op): the provider is looked up at each model call, so one set at any time records
every call from then on.
"""

import contextlib
import logging
import os
import traceback
from collections.abc import Iterator, Mapping, Sequence
from typing import Any

_SCALARS = (str, bool, int, float)
_logger = logging.getLogger(__name__)


def validate_trace_attributes(
    trace_attributes: Mapping[str, Any] | None, logger: logging.Logger | None = None
) -> dict[str, Any]:
    """Return a new dictionary of the valid attributes of `trace_attributes`."""
    log = logger or _logger
    if not trace_attributes:
        return {}
    if not isinstance(trace_attributes, Mapping):
        log.warning("Trace attributes must be a mapping, got %s; ignoring them.", type(trace_attributes).__name__)
        return {}
    valid: dict[str, Any] = {}
    for key, value in trace_attributes.items():
        if not isinstance(key, str) or not key:
            log.warning("Ignoring trace attribute with key %r: keys must be non-empty strings.", key)
        elif not _is_attribute_value(value):
            log.warning("Ignoring trace attribute %r: %s is not a valid attribute value.", key, type(value).__name__)
        else:
            valid[key] = list(value) if isinstance(value, Sequence) and not isinstance(value, str) else value
    return valid


def _is_attribute_value(value: Any) -> bool:
    if isinstance(value, _SCALARS):
        return True
    if isinstance(value, Sequence) and not isinstance(value, (str, bytes, bytearray)):
        kinds = {bool if isinstance(item, bool) else type(item) for item in value}
        return len(kinds) <= 1 and all(isinstance(item, _SCALARS) for item in value)
    return False


_PROVIDER_VARIABLE = "OTEL_PYTHON_TRACER_PROVIDER"
_NO_SLOT = object()


_trace_module: Any = None


def _trace_api() -> Any:
    """OpenTelemetry's trace API, kept once imported; None while it is not installed."""
    global _trace_module
    if _trace_module is None:
        try:
            from opentelemetry import trace
        except ImportError:
            return None
        _trace_module = trace
    return _trace_module


def _environment_names_provider() -> bool:
    # os.environ's mapping answers a missing name by raising KeyError inside `in`; its backing dict does not.
    data = getattr(os.environ, "_data", None)
    if isinstance(data, dict):
        return os.environ.encodekey(_PROVIDER_VARIABLE) in data
    return _PROVIDER_VARIABLE in os.environ


def spans_may_record() -> bool:
    """Whether a model-call span started now could be recorded: OpenTelemetry is installed and a tracer provider
    is set, or named by the environment (the API loads that one at its next lookup). Read at each call."""
    trace = _trace_api()
    if trace is None:
        return False
    provider = getattr(trace, "_TRACER_PROVIDER", _NO_SLOT)  # an API without the slot: assume spans record
    return provider is not None or _environment_names_provider()


@contextlib.contextmanager
def model_call_span(tracer_name: str, span_name: str) -> Iterator[None]:
    """The block as the current span `span_name` of the tracer `tracer_name`, when OpenTelemetry is installed.

    An exception leaving the block is recorded as OpenTelemetry records it (the exception
    event, status ERROR), its message and stack trace masked.
    """
    try:
        from opentelemetry import trace
    except ImportError:
        yield
        return
    tracer = trace.get_tracer(tracer_name)
    with tracer.start_as_current_span(span_name, record_exception=False, set_status_on_exception=False) as span:
        try:
            yield
        except Exception as error:
            if span.is_recording():
                message = _masked(str(error))
                stacktrace = _masked("".join(traceback.format_exception(error)))
                span.record_exception(error, attributes={"exception.message": message, "exception.stacktrace": stacktrace})
                span.set_status(trace.Status(trace.StatusCode.ERROR, f"{type(error).__name__}: {message}"))
            raise


_WITHHELD = "<withheld: no redaction available>"


def _masked(text: str) -> str:
    # The pipeline package's redaction, the one its logs and spans use, looked up when a failure is recorded
    # (by then the package is loaded, and this library never imports it at import time). Without the package
    # the text is withheld rather than recorded in the clear.
    try:
        from vorl_pipeline.utils._redaction import redact_secrets
    except ImportError:
        return _WITHHELD
    return redact_secrets(text)
