"""Errors of model invocations.

Every failure of an invoker derives from `BaseInvokerError`. Its text is built from
its arguments like any built-in exception, so callers may add context in front.
"""

from typing import Any, ClassVar


class BaseInvokerError(Exception):
    """Root of the invoker errors."""

    default_message: ClassVar[str] = "The model invocation failed."

    def __init__(self, message: str | None = None, *, debug_info: dict[str, Any] | None = None) -> None:
        super().__init__(self.default_message if message is None else message)
        self.debug_info: dict[str, Any] | None = debug_info
