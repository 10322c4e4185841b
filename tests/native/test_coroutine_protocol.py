"""The coroutine protocol of native coroutines, checked against Python coroutines doing the same."""

import asyncio
import collections.abc
import contextlib
import inspect
import io
import types
from types import SimpleNamespace

import pytest

from vorl_pipeline import _native_testing as probe


async def raise_error(error):
    raise error


async def await_value(awaitable):
    return await awaitable


async def return_value(value):
    return value


PYTHON = SimpleNamespace(raise_error=raise_error, await_value=await_value, return_value=return_value)


@pytest.fixture(params=["python", "native"])
def impl(request):
    return PYTHON if request.param == "python" else probe


class Forever:
    def __await__(self):
        while True:
            yield


async def test_stop_async_iteration_leaves_unchanged(impl):
    error = StopAsyncIteration()
    with pytest.raises(StopAsyncIteration) as info:
        await impl.raise_error(error)
    assert info.value is error


async def test_stop_iteration_becomes_runtime_error(impl):
    error = StopIteration(1)
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as info:
        await impl.raise_error(error)
    assert info.value.__cause__ is error and info.value.__context__ is error


async def test_coroutine_anext_ends_async_for(impl):
    class Countdown:
        def __init__(self, start):
            self.left = start

        def __aiter__(self):
            return self

        def __anext__(self):
            if self.left == 0:
                return impl.raise_error(StopAsyncIteration())
            self.left -= 1
            return impl.return_value(self.left)

    assert [value async for value in Countdown(3)] == [2, 1, 0]


async def python_awaiter(awaitable):
    return await awaitable


@pytest.mark.parametrize("second", [python_awaiter, probe.await_value], ids=["python-awaiter", "native-awaiter"])
async def test_second_awaiter_is_refused(impl, second):
    future = asyncio.get_running_loop().create_future()
    inner = impl.await_value(future)
    first = asyncio.create_task(impl.await_value(inner))
    await asyncio.sleep(0)
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        await second(inner)
    future.set_result("done")
    assert await first == "done"


def test_finished_coroutine_cannot_be_reused(impl):
    coro = impl.return_value(1)
    with pytest.raises(StopIteration):
        coro.send(None)
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.throw(KeyError("late"))
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.send(None)
    assert coro.close() is None


def test_throw_into_unstarted_coroutine_raises_and_finishes_it(impl):
    coro = impl.await_value(Forever())
    error = KeyError("early")
    with pytest.raises(KeyError) as info:
        coro.throw(error)
    assert info.value is error
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


INSTANCE = KeyError("instance")


@pytest.mark.parametrize(
    "value, check",
    [
        (INSTANCE, lambda error: error is INSTANCE),
        ((1, 2), lambda error: type(error) is KeyError and error.args == (1, 2)),
        ("text", lambda error: error.args == ("text",)),
        (None, lambda error: error.args == ()),
    ],
    ids=["instance", "tuple", "value", "none"],
)
def test_throw_type_and_value(impl, value, check):
    coro = impl.await_value(Forever())
    coro.send(None)
    with pytest.warns(DeprecationWarning, match="signature of throw"):
        with pytest.raises(KeyError) as info:
            coro.throw(KeyError, value)
    assert check(info.value)


@pytest.mark.parametrize(
    "args, message",
    [
        ((), "throw expected at least 1 argument, got 0"),
        ((KeyError("x"), "value"), "instance exception may not have a separate value"),
        ((KeyError, None, 5), "throw\\(\\) third argument must be a traceback object"),
        ((1,), "exceptions must be classes or instances deriving from BaseException, not int"),
    ],
)
def test_throw_argument_errors(impl, args, message):
    coro = impl.await_value(Forever())
    coro.send(None)
    with pytest.warns(DeprecationWarning) if len(args) > 1 else contextlib.nullcontext():
        with pytest.raises(TypeError, match=message):
            coro.throw(*args)
    coro.close()


@types.coroutine
def generator_coroutine():
    yield
    return "generator-based"


async def test_generator_based_coroutine_is_awaited(impl):
    assert await impl.await_value(generator_coroutine()) == "generator-based"


def test_coroutine_state_follows_its_life(impl):
    coro = impl.await_value(Forever())
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    coro.send(None)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    coro.close()
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    finished = impl.return_value(1)
    with pytest.raises(StopIteration):
        finished.send(None)
    assert inspect.getcoroutinestate(finished) == inspect.CORO_CLOSED


async def test_task_stack_shows_the_suspended_coroutine(impl):
    task = asyncio.create_task(impl.await_value(Forever()))
    await asyncio.sleep(0)
    [frame] = task.get_stack()
    assert frame.f_code.co_name == "await_value"
    printed = io.StringIO()
    task.print_stack(file=printed)
    assert "await_value" in printed.getvalue()
    task.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await task


async def test_yield_from_in_a_generator_based_coroutine(impl):
    @types.coroutine
    def delegate(coro):
        return (yield from coro)

    assert await delegate(impl.await_value(asyncio.sleep(0, "done"))) == "done"


async def awaited_by_python(coro):
    return await coro


def stepped_by_next(coro):
    with pytest.raises(StopIteration) as stop:
        coro.__await__().__next__()
    return stop.value.value


def stepped_by_send(coro):
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    return stop.value.value


@pytest.mark.parametrize("value", [None, 0, {"count": 1}], ids=["none", "false value", "update"])
@pytest.mark.parametrize("drive", ["await", "next", "send"])
def test_the_returned_value_reaches_whatever_drives_the_coroutine(impl, value, drive):
    coro = impl.return_value(value)
    if drive == "await":
        assert asyncio.run(awaited_by_python(coro)) == value
    else:
        assert (stepped_by_next if drive == "next" else stepped_by_send)(coro) == value
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


def test_coroutine_is_not_iterable_elsewhere(impl):
    coro = impl.return_value(1)
    assert not isinstance(coro, collections.abc.Iterable)
    with pytest.raises(TypeError, match="object is not iterable"):
        iter(coro)
    coro.close()


def test_nested_native_coroutine_is_named_after_its_function():
    coro = probe.await_through_inner(Forever())
    coro.send(None)
    inner = coro.cr_await
    assert (inner.__name__, inner.__qualname__) == ("inner_await", "inner_await")
    assert "inner_await" in repr(inner)
    coro.close()
