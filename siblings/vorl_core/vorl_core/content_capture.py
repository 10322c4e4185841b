"""Content-capture settings: whether traced operations record the content they handle.

Settings are per domain (for example "lm" or "pipeline") and hold inside a
`capture_content` block; blocks nest, inner settings overriding outer ones per domain.
"""

from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from contextvars import ContextVar
from types import MappingProxyType
from typing import Any

from pydantic import BaseModel, ConfigDict


class ContentCaptureConfig(BaseModel):
    """Content-capture setting of one domain."""

    model_config = ConfigDict(frozen=True)

    enabled: bool = False


_EMPTY: Mapping[str, ContentCaptureConfig] = MappingProxyType({})
_active: ContextVar[Mapping[str, ContentCaptureConfig]] = ContextVar("vorl_content_capture", default=_EMPTY)


@contextmanager
def capture_content(
    settings: Mapping[str, ContentCaptureConfig | Mapping[str, Any] | None] | None = None,
) -> Iterator[None]:
    """Apply `settings` inside the block. A domain set to None keeps its enclosing setting."""
    merged = dict(_active.get())
    for domain, setting in (settings or {}).items():
        if not isinstance(domain, str):
            raise TypeError(f"Content-capture domains must be strings, got {type(domain).__name__}.")
        if setting is None:
            continue
        merged[domain] = (
            setting if isinstance(setting, ContentCaptureConfig) else ContentCaptureConfig.model_validate(setting)
        )
    token = _active.set(MappingProxyType(merged))
    try:
        yield
    finally:
        _active.reset(token)


def get_content_capture_config(domain: str) -> ContentCaptureConfig:
    """The setting in force for `domain`; capture is off where nothing was set."""
    return _active.get().get(domain) or ContentCaptureConfig()
