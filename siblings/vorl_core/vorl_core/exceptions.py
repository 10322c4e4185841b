"""Coded error base of the vorl libraries and the debug record it can carry.

A coded error class declares `code` and `default_message`. Classes created with the
class keyword `abstract=True` only group concrete errors: constructing one raises
`TypeError`. `BaseError` itself is abstract.
"""

from typing import ClassVar

from pydantic import BaseModel, ConfigDict


class DebugInfo(BaseModel):
    """Diagnostic details of a failure, kept beside the user-facing message."""

    model_config = ConfigDict(frozen=True)

    class_name: str | None = None
    error_type: str | None = None
    original_message: str | None = None
    traceback: str | None = None


class BaseError(Exception):
    """Root of the coded errors.

    `message` is the text given at construction, or the class's `default_message`
    when none is given; `str()` of the error is that message (also for classes that
    mix in `KeyError`, whose own text form would quote it).
    """

    code: ClassVar[str] = ""
    default_message: ClassVar[str] = ""
    _is_abstract: ClassVar[bool] = True

    def __init_subclass__(cls, *, abstract: bool = False, **kwargs) -> None:
        super().__init_subclass__(**kwargs)
        cls._is_abstract = abstract

    def __init__(
        self,
        message: str | None = None,
        *,
        debug_info: DebugInfo | None = None,
        original_error: BaseException | None = None,
    ) -> None:
        cls = type(self)
        if cls._is_abstract:
            raise TypeError(
                f"{cls.__name__} is an abstract error class. Raise one of its concrete subclasses instead."
            )
        if message is None:
            message = cls.default_message
        super().__init__(message)
        self.message: str = message
        self.debug_info: DebugInfo | None = debug_info
        self.original_error: BaseException | None = original_error

    def __str__(self) -> str:
        return self.message
