"""Utilities of the core library: logging, optional-package checks, deprecation marks,
retry settings and concurrency helpers."""

from vorl_core.utils.concurrency import asyncify, parallel_gather, syncify
from vorl_core.utils.deprecation import deprecated
from vorl_core.utils.imports import check_optional_packages
from vorl_core.utils.logger_manager import LoggerManager
from vorl_core.utils.retry import BASE_EXPONENTIAL_BACKOFF, RetryConfig

__all__ = [
    "BASE_EXPONENTIAL_BACKOFF",
    "LoggerManager",
    "RetryConfig",
    "asyncify",
    "check_optional_packages",
    "deprecated",
    "parallel_gather",
    "syncify",
]
