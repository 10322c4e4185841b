"""Running sync or async callables from coroutines, and the coroutine-detection cache."""

import asyncio
import contextvars
import functools
import inspect
import threading
import weakref

import pytest

from vorl_pipeline.utils.async_utils import WeakCoroutineCache, execute_callable, make_sync_executor

marker = contextvars.ContextVar("marker", default="outer")


async def async_double(x, *, plus=0):
    return (threading.get_ident(), x * 2 + plus)


def sync_double(x, *, plus=0):
    return (threading.get_ident(), x * 2 + plus)


class AsyncCallable:
    async def __call__(self, x, *, plus=0):
        return (threading.get_ident(), x * 2 + plus)


class Unhashable:
    __hash__ = None

    def __call__(self, x, *, plus=0):
        return (threading.get_ident(), x * 2 + plus)


def returns_awaitable(x, *, plus=0):
    return async_double(x, plus=plus)


@pytest.mark.parametrize(
    ("func", "on_loop"),
    [
        (async_double, True),
        (functools.partial(async_double), True),
        (AsyncCallable(), True),
        (sync_double, False),
        (Unhashable(), False),
        (returns_awaitable, True),
    ],
    ids=["coroutine-function", "partial", "async-call", "plain", "unhashable", "returns-awaitable"],
)
async def test_execute_callable_runs_on_the_loop_or_in_a_thread(func, on_loop):
    loop_thread = threading.get_ident()
    thread, value = await execute_callable(func, 4, plus=1)
    assert value == 9
    assert (thread == loop_thread) is on_loop


async def test_an_argument_named_func_reaches_the_callable():
    def takes_func(func, other):
        return (func, other)

    assert await execute_callable(takes_func, other=2, func=1) == (1, 2)


@pytest.mark.parametrize("func", [async_double, sync_double])
async def test_errors_reach_the_awaiter_unchanged(func):
    error = ValueError("boom")

    async def failing_async():
        raise error

    def failing_sync():
        raise error

    target = failing_async if func is async_double else failing_sync
    with pytest.raises(ValueError) as info:
        await execute_callable(target)
    assert info.value is error


async def test_cancellation_is_prompt_and_leaves_context_variables():
    started = threading.Event()
    release = threading.Event()

    def blocking():
        marker.set("inner")
        started.set()
        release.wait(5)

    marker.set("outer")
    task = asyncio.ensure_future(execute_callable(blocking))
    await asyncio.to_thread(started.wait, 5)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 1)
    release.set()
    assert marker.get() == "outer"

    async def slow():
        await asyncio.sleep(10)

    task = asyncio.ensure_future(execute_callable(slow))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_detection_runs_once_per_callable(monkeypatch):
    seen = []
    real = inspect.iscoroutinefunction

    def counting(func):
        seen.append(func)
        return real(func)

    monkeypatch.setattr(inspect, "iscoroutinefunction", counting)

    def plain():
        return 1

    async def coro():
        return 2

    for _ in range(3):
        assert await execute_callable(plain) == 1
        assert await execute_callable(coro) == 2
    assert seen.count(plain) == 1 and seen.count(coro) == 1


def test_cache_holds_weak_entries_and_bounds_the_strong_fallback():
    cache = WeakCoroutineCache()
    assert isinstance(cache, weakref.WeakKeyDictionary)
    assert "__orig_bases__" in vars(WeakCoroutineCache)

    def f():
        pass

    cache.set(f, False)
    assert cache.get(f) is False and f in cache and len(cache) == 1
    del f
    assert len(cache) == 0

    unweakable = [(lambda i=i: i).__call__ for i in range(1001)]  # method-wrappers take no weak reference
    for func in unweakable[:1000]:
        cache.set(func, True)
    assert len(cache._strong_cache) == 1000 and cache.get(unweakable[0]) is True and len(cache) == 0
    cache.set(unweakable[1000], False)
    assert cache._strong_cache == {unweakable[1000]: False}
    assert cache.get(unweakable[0], "absent") == "absent"

    unhashable = Unhashable()
    cache.set(unhashable, True)
    assert cache.get(unhashable, "absent") == "absent"


async def test_make_sync_executor():
    assert make_sync_executor(async_double) is async_double
    assert make_sync_executor(async_double, use_thread=False) is async_double

    loop_thread = threading.get_ident()
    threaded = make_sync_executor(sync_double)
    assert threaded.__wrapped__ is sync_double and threaded.__name__ == "sync_double"
    assert inspect.iscoroutinefunction(threaded)
    thread, value = await threaded(1, plus=1)
    assert value == 3 and thread != loop_thread

    order = []

    async def other():
        order.append("other")

    def record(x):
        order.append("func")
        return (threading.get_ident(), x)

    direct = make_sync_executor(record, use_thread=False)
    assert direct is not make_sync_executor(record, use_thread=False)
    assert direct.__qualname__ == "make_sync_executor.<locals>.direct_wrapper"
    assert inspect.iscoroutinefunction(direct)
    pending = asyncio.ensure_future(other())
    assert await direct(5) == (loop_thread, 5)
    await pending
    assert order == ["other", "func"]

    for use_thread in (True, False):
        assert (await make_sync_executor(returns_awaitable, use_thread=use_thread)(2))[1] == 4


@pytest.mark.parametrize("use_thread", [True, False])
async def test_an_executor_stored_on_its_callables_owner_is_collected(use_thread):
    import gc

    class Owner:
        def method(self, x):
            return x + 1

    owner = Owner()
    owner.run = make_sync_executor(owner.method, use_thread=use_thread)  # a cycle through the wrapper
    assert (await owner.run(1)) == 2
    alive = weakref.ref(owner)
    del owner
    gc.collect()
    assert alive() is None


async def test_direct_wrapper_errors_are_unchanged():
    error = KeyError("k")

    def failing():
        raise error

    with pytest.raises(KeyError) as info:
        await make_sync_executor(failing, use_thread=False)()
    assert info.value is error


async def test_an_unhashable_callable_changed_between_sync_and_async_is_detected_anew():
    class Flipping:
        __hash__ = None

        async def __call__(self):
            return "async"

    flipping = Flipping()
    loop_thread = threading.get_ident()

    def sync_call(self):
        return threading.get_ident()

    assert await execute_callable(flipping) == "async"
    Flipping.__call__ = sync_call
    assert await execute_callable(flipping) != loop_thread
