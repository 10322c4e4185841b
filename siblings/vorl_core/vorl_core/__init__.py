"""Core library of the vorl family.

Coded errors, components, events and the messenger, retry settings, tool and chunk
records, content-capture settings, logging, optional-package checks, deprecation
marks and concurrency helpers.
"""

from vorl_core.concurrency import asyncify, parallel_gather, syncify
from vorl_core.content_capture import ContentCaptureConfig, capture_content, get_content_capture_config
from vorl_core.event import Event, EventEmitter
from vorl_core.exceptions import BaseError, DebugInfo
from vorl_core.messenger import Messenger
from vorl_core.retry import BASE_EXPONENTIAL_BACKOFF, RetryConfig
from vorl_core.schema import Chunk, Component, ParameterKind, Tool
from vorl_core.utils import LoggerManager, check_optional_packages, deprecated

__all__ = [
    "BASE_EXPONENTIAL_BACKOFF",
    "BaseError",
    "Chunk",
    "Component",
    "ContentCaptureConfig",
    "DebugInfo",
    "Event",
    "EventEmitter",
    "LoggerManager",
    "Messenger",
    "ParameterKind",
    "RetryConfig",
    "Tool",
    "asyncify",
    "capture_content",
    "check_optional_packages",
    "deprecated",
    "get_content_capture_config",
    "parallel_gather",
    "syncify",
]
