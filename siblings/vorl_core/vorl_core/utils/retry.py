"""Former home of the retry settings; the names live in `vorl_core.retry`."""

from vorl_core.retry import BASE_EXPONENTIAL_BACKOFF, RetryConfig

__all__ = ["BASE_EXPONENTIAL_BACKOFF", "RetryConfig"]
