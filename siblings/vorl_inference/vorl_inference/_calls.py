"""Calling a user's function that may be blocking or asynchronous."""

import asyncio
import inspect
from collections.abc import Callable
from typing import Any


async def call_user_function(func: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """Await a coroutine function; run a blocking one in a worker thread."""
    if inspect.iscoroutinefunction(func):
        return await func(*args, **kwargs)
    result = await asyncio.to_thread(func, *args, **kwargs)
    return await result if inspect.isawaitable(result) else result
