# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from langgraph.types import RetryPolicy
from vorl_core.retry import RetryConfig

BASE_EXPONENTIAL_BACKOFF: float

def retry_config_to_langgraph_policy(retry_config: RetryConfig | None) -> RetryPolicy | None: ...
