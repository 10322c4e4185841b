# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from enum import StrEnum
from langgraph.types import Command
from opentelemetry.trace import Tracer
from opentelemetry.trace.span import Span
from pydantic.main import BaseModel
from typing import Any, Final, TypeAlias

PipelineState: TypeAlias = dict[str, Any] | BaseModel | Command | None

class SpanAttributes:
    PIPELINE_NAME: Final[str] = 'vorl.pipeline.name'
    PIPELINE_STEP_COUNT: Final[str] = 'vorl.pipeline.step_count'
    PIPELINE_RECURSION_LIMIT: Final[str] = 'vorl.pipeline.recursion_limit'
    STEP_NAME: Final[str] = 'vorl.step.name'
    STEP_TYPE: Final[str] = 'vorl.step.type'
    STEP_HAS_CACHE: Final[str] = 'vorl.step.has_cache'
    STEP_ERROR_HANDLER_TYPE: Final[str] = 'vorl.step.error_handler_type'
    STEP_HAS_RETRY_POLICY: Final[str] = 'vorl.step.has_retry_policy'
    THREAD_ID: Final[str] = 'vorl.thread_id'
    INPUT_STATE_KEYS: Final[str] = 'vorl.input_state_keys'
    OUTPUT_STATE_KEYS: Final[str] = 'vorl.output_state_keys'

class SpanEvents:
    STEP_ENTRY: Final[str] = 'vorl.step.entry'
    STEP_EXIT: Final[str] = 'vorl.step.exit'
    STEP_ERROR: Final[str] = 'vorl.step.error'
    CACHE_HIT: Final[str] = 'vorl.cache.hit'
    CACHE_MISS: Final[str] = 'vorl.cache.miss'
    RETRY_ATTEMPT: Final[str] = 'vorl.retry.attempt'
    STATE_UPDATE: Final[str] = 'vorl.state.update'
    CONDITION_EVALUATED: Final[str] = 'vorl.condition.evaluated'

class ErrorCategory(StrEnum):
    CANCELLED = 'cancelled'
    GENERIC = 'generic'
    INVOKER_ERROR = 'invoker_error'
    TIMEOUT = 'timeout'

def get_tracer() -> Tracer: ...

def set_span_success(span: Span, result: Any, output_attr: str = 'vorl.output_state_keys') -> None: ...

def set_span_error(span: Span, exception: BaseException, category: ErrorCategory) -> None: ...

def get_state_keys(state: dict[str, Any] | BaseModel | Command | None) -> str: ...

def get_trace_attributes() -> dict[str, Any]: ...

def trace_attributes_context(trace_attributes: dict[str, Any]) -> Any: ...
