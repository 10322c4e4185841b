"""The native `with` / `async with` helpers behave as the Python statements do."""

import asyncio
import sys
import types

import pytest

from vorl_pipeline import _native_testing as probe


def awaiting(body):
    async def run(value):
        await asyncio.sleep(0)
        return body(value)

    return run


async def python_with(cm, body):
    with cm as value:
        return body(value)


async def native_with(cm, body):
    return probe.with_block(cm, body)


async def python_with_async(cm, body):
    with cm as value:
        return await awaiting(body)(value)


async def native_with_async(cm, body):
    return await probe.in_with_async(cm, awaiting(body))


async def python_async_with(cm, body):
    async with cm as value:
        return await awaiting(body)(value)


async def native_async_with(cm, body):
    return await probe.in_async_with(cm, awaiting(body))


RUNNERS = {
    "with-python": python_with,
    "with-native": native_with,
    "with_async-python": python_with_async,
    "with_async-native": native_with_async,
    "async_with-python": python_async_with,
    "async_with-native": native_async_with,
}


@pytest.fixture(params=list(RUNNERS))
def run(request):
    return RUNNERS[request.param]


class Manager:
    """Records how its exit is called; may suppress the error or fail itself."""

    def __init__(self, suppress=False, exit_error=None):
        self.suppress, self.exit_error = suppress, exit_error
        self.exit_args = self.handled = None

    def __enter__(self):
        return "value"

    def __exit__(self, exc_type, exc, traceback):
        self.exit_args = (exc_type, exc, traceback)
        self.handled = sys.exception()
        if self.exit_error:
            raise self.exit_error
        return self.suppress

    async def __aenter__(self):
        await asyncio.sleep(0)
        return self.__enter__()

    async def __aexit__(self, *exc_info):
        await asyncio.sleep(0)  # the error is still the one being handled after a suspension
        return self.__exit__(*exc_info)


def fail(value):
    raise KeyError(value)


async def test_body_result_and_clean_exit(run):
    cm = Manager()
    assert await run(cm, lambda value: value + "!") == "value!"
    assert cm.exit_args == (None, None, None)
    assert cm.handled is None


async def test_exit_runs_while_the_error_is_handled(run):
    cm = Manager()
    with pytest.raises(KeyError) as info:
        await run(cm, fail)
    error = info.value
    assert cm.exit_args[:2] == (KeyError, error) and isinstance(cm.exit_args[2], types.TracebackType)
    assert cm.handled is error


async def test_exit_may_suppress_the_error(run):
    cm = Manager(suppress=True)
    assert await run(cm, fail) is None
    assert isinstance(cm.handled, KeyError)


async def test_error_raised_in_exit_has_the_body_error_as_context(run):
    exit_error = ValueError("exit failed")
    cm = Manager(exit_error=exit_error)
    with pytest.raises(ValueError) as info:
        await run(cm, fail)
    assert info.value is exit_error
    assert isinstance(exit_error.__context__, KeyError) and exit_error.__context__.args == ("value",)


class EnterOnly:
    def __enter__(self):
        return self

    async def __aenter__(self):
        return self


@pytest.mark.parametrize(
    "cm, missing",
    [(object(), ""), (EnterOnly(), r" \(missed __a?exit__ method\)")],
    ids=["no-protocol", "no-exit"],
)
async def test_not_a_context_manager(run, cm, missing):
    protocol = "asynchronous context manager" if run in (python_async_with, native_async_with) else "context manager"
    message = f"^'{type(cm).__name__}' object does not support the {protocol} protocol{missing}$"
    with pytest.raises(TypeError, match=message):
        await run(cm, lambda value: value)
