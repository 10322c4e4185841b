"""Validation of caller-given trace attributes.

Span attributes may be strings, booleans, integers, floats, or homogeneous sequences
of one of those; keys must be non-empty strings. Anything else is dropped with a
warning, so tracing never fails on a bad attribute.
"""

import logging
from collections.abc import Mapping, Sequence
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
