"""A thread of its own that runs a store's blocking operations one after another for the event loops
awaiting them: cheaper per operation than the loop's default executor, and in the order they came."""

import asyncio
import atexit
import functools
import queue
import threading
from collections.abc import Callable
from typing import Any

_STOP = None


class Worker:
    """Runs operations in a thread started with the first one; `stop` lets it finish what it was given
    and end, and so does the interpreter's exit. A later operation starts a new thread."""

    def __init__(self) -> None:
        self._queue: queue.SimpleQueue = queue.SimpleQueue()
        self._thread: threading.Thread | None = None
        self._lock = threading.Lock()

    async def run[R](self, operation: Callable[..., R], *args: Any, **kwargs: Any) -> R:
        """The result of `operation(*args, **kwargs)` run in the thread. Cancelling the caller does not
        stop an operation that has been handed over."""
        loop = asyncio.get_running_loop()
        result = loop.create_future()
        with self._lock:
            if self._thread is None:
                self._thread = threading.Thread(target=self._serve, name="vorl-datastore-worker", daemon=True)
                self._thread.start()
                atexit.register(self.stop)
            self._queue.put((loop, result, functools.partial(operation, *args, **kwargs)))
        return await result

    def stop(self) -> None:
        """Ends the thread after the operations handed over so far, waiting for them."""
        with self._lock:
            thread, self._thread = self._thread, None
            if thread is None:
                return
            atexit.unregister(self.stop)
            self._queue.put(_STOP)
        if thread is not threading.current_thread():
            thread.join()

    def _serve(self) -> None:
        while (task := self._queue.get()) is not _STOP:
            loop, result, operation = task
            try:
                outcome = (operation(), None)
            except BaseException as error:  # handed to the caller, whatever it is
                outcome = (None, error)
            try:
                loop.call_soon_threadsafe(_settle, result, *outcome)
            except RuntimeError:  # the caller's loop has closed: nobody waits for the outcome
                pass


def _settle(result: asyncio.Future, value: Any, error: BaseException | None) -> None:
    if result.done():  # the caller was cancelled
        return
    if error is None:
        result.set_result(value)
    else:
        result.set_exception(error)
