"""The concurrency helpers of `vorl_core.concurrency`, under the utilities package."""

from vorl_core.concurrency import asyncify, parallel_gather, syncify

__all__ = ["asyncify", "parallel_gather", "syncify"]
