"""Bridges between blocking and asynchronous code.

- `asyncify` turns a blocking callable into a coroutine function that runs it in a
  worker thread of the event loop's default executor, carrying context variables.
- `syncify` turns a coroutine function into a blocking callable, usable also from a
  thread whose event loop is running.
- `parallel_gather` awaits several awaitables concurrently, optionally bounded.
"""

import asyncio
import contextvars
import functools
import inspect
import threading
from collections.abc import Awaitable, Callable, Coroutine, Iterable
from typing import Any


def asyncify[**P, R](func: Callable[P, R]) -> Callable[P, Coroutine[Any, Any, R]]:
    """Return a coroutine function that runs `func` in a worker thread when awaited."""

    @functools.wraps(func)
    async def run_in_thread(*args: P.args, **kwargs: P.kwargs) -> R:
        return await asyncio.to_thread(func, *args, **kwargs)

    return run_in_thread


def syncify[**P, R](func: Callable[P, Awaitable[R]]) -> Callable[P, R]:
    """Return a blocking callable that runs the coroutine function `func` to completion.

    Without a running loop in the calling thread the coroutine runs on a fresh loop in
    that thread; otherwise it runs on a fresh loop in a helper thread while the caller
    blocks. Context variables are carried over in both cases.
    """

    @functools.wraps(func)
    def run_blocking(*args: P.args, **kwargs: P.kwargs) -> R:
        context = contextvars.copy_context()
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            return context.run(asyncio.run, _as_coroutine(func, args, kwargs))
        outcome: dict[str, Any] = {}

        def run_in_helper() -> None:
            try:
                outcome["result"] = context.run(asyncio.run, _as_coroutine(func, args, kwargs))
            except BaseException as error:  # handed back to the calling thread
                outcome["error"] = error

        helper = threading.Thread(target=run_in_helper, name="syncify")
        helper.start()
        helper.join()
        if "error" in outcome:
            raise outcome["error"]
        return outcome["result"]

    return run_blocking


async def _as_coroutine(func: Callable[..., Awaitable[Any]], args: tuple, kwargs: dict) -> Any:
    return await func(*args, **kwargs)


async def parallel_gather[T](*aws: Awaitable[T], max_concurrency: int | None = None) -> list[T]:
    """Await `aws` concurrently and return their results in argument order.

    At most `max_concurrency` run at once when it is given. The first failure cancels
    the others and is raised; cancelling the gather cancels all of them.
    """
    if max_concurrency is not None and max_concurrency < 1:
        raise ValueError(f"max_concurrency must be None or at least 1, got {max_concurrency}.")
    if not aws:
        return []
    if not all(inspect.isawaitable(awaitable) for awaitable in aws):
        for awaitable in aws:
            if asyncio.iscoroutine(awaitable):
                awaitable.close()
        raise TypeError("parallel_gather takes awaitables only.")
    if max_concurrency is not None:
        semaphore = asyncio.Semaphore(max_concurrency)

        async def bounded(awaitable: Awaitable[T]) -> T:
            try:
                async with semaphore:
                    return await awaitable
            finally:
                if asyncio.iscoroutine(awaitable):
                    awaitable.close()  # never started when cancelled while waiting

        aws = tuple(bounded(awaitable) for awaitable in aws)
    tasks = [asyncio.ensure_future(awaitable) for awaitable in aws]
    try:
        done, pending = await asyncio.wait(tasks, return_when=asyncio.FIRST_EXCEPTION)
    except GeneratorExit:
        raise  # being closed: nothing may be awaited any more
    except BaseException:
        await _cancel_all(tasks)
        raise
    if pending:
        await _cancel_all(pending)
        failed = next(task for task in tasks if task in done and not task.cancelled() and task.exception())
        raise failed.exception()
    return [task.result() for task in tasks]


async def _cancel_all(tasks: Iterable[asyncio.Future]) -> None:
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
