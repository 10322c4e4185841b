"""Retry settings of an operation.

`RetryConfig` holds how often and how patiently a failing operation is retried;
the wait before retry n grows by the factor `BASE_EXPONENTIAL_BACKOFF` from
`base_delay`, capped at `max_delay`.
"""

from pydantic import BaseModel, ConfigDict, Field

BASE_EXPONENTIAL_BACKOFF: float = 2.0


class RetryConfig(BaseModel):
    """Retry settings: attempts after the first, delays in seconds, and what to retry on."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    max_retries: int = Field(default=3, ge=0, description="Retries after the first attempt.")
    base_delay: float = Field(default=1.0, ge=0, description="Wait before the first retry, in seconds.")
    max_delay: float = Field(default=10.0, ge=0, description="Longest wait between two attempts, in seconds.")
    jitter: bool = Field(default=True, description="Whether waits are randomised.")
    timeout: float | None = Field(
        default=None, ge=0, description="Time limit of one attempt in seconds; None or 0 means no limit."
    )
    retry_on_exceptions: tuple[type[BaseException], ...] = Field(
        default=(Exception,), description="Exception classes that trigger a retry."
    )
