"""Decorator that marks a callable as deprecated.

Each call of a marked callable logs a warning, on the logger of the callable's
module, naming the version that deprecated it and the one that removes it.
"""

import functools
import inspect
from collections.abc import Callable
from typing import Any

from vorl_core.utils.logger_manager import LoggerManager


def deprecated(*, deprecated_in: str, removed_in: str, details: str = "") -> Callable[[Any], Any]:
    """Return a decorator for functions, methods, class methods and static methods."""

    def decorate(target: Any) -> Any:
        if isinstance(target, (classmethod, staticmethod)):
            return type(target)(decorate(target.__func__))
        notice = (
            f"{target.__qualname__} is deprecated since version {deprecated_in} "
            f"and will be removed in version {removed_in}."
        )
        if details:
            notice = f"{notice} {details}"
        logger = LoggerManager().get_logger(target.__module__)

        if inspect.iscoroutinefunction(target):

            @functools.wraps(target)
            async def async_marked(*args: Any, **kwargs: Any) -> Any:
                logger.warning(notice)
                return await target(*args, **kwargs)

            return async_marked

        @functools.wraps(target)
        def marked(*args: Any, **kwargs: Any) -> Any:
            logger.warning(notice)
            return target(*args, **kwargs)

        return marked

    return decorate
