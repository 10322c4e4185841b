"""The bridge's shared idioms: raising, `except Exception`, isinstance with errors, overrides, loaded classes."""

import asyncio
import sys

import pytest
from langgraph.errors import GraphInterrupt, ParentCommand
from langgraph.types import Command

from vorl_pipeline import _native_testing as probe


class NotAnError:
    def __new__(cls, *args):
        return 42


async def failing():
    raise KeyError("inner")


@pytest.mark.parametrize("error_type", [NotAnError, lambda message: "text"], ids=["class", "function"])
async def test_raising_what_is_not_an_exception_is_a_type_error(error_type):
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$") as info:
        await probe.await_and_wrap(failing(), error_type)
    assert isinstance(info.value.__context__, KeyError)


async def test_raising_a_non_exception_instance_is_a_type_error():
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
        await probe.raise_error(42)


def raiser(error):
    def run():
        raise error

    return run


@pytest.mark.parametrize(
    "error, caught",
    [
        (ValueError("plain"), True),
        (KeyError("plain"), True),
        (asyncio.CancelledError(), False),
        (GeneratorExit(), False),
        (KeyboardInterrupt(), False),
        (SystemExit(1), False),
        (GraphInterrupt(), False),
        (ParentCommand(Command(graph=Command.PARENT)), False),
    ],
    ids=lambda value: type(value).__name__ if isinstance(value, BaseException) else str(value),
)
def test_catch_exception_lets_control_flow_through(error, caught):
    if caught:
        assert probe.catch_exception(raiser(error)) is error
        return
    with pytest.raises(type(error)) as info:
        probe.catch_exception(raiser(error))
    assert info.value is error


class BrokenCheck(type):
    def __instancecheck__(cls, obj):
        raise LookupError("instance check failed")

    def __subclasscheck__(cls, sub):
        raise LookupError("subclass check failed")


class Broken(metaclass=BrokenCheck):
    pass


def test_isinstance_and_issubclass_raise_what_the_check_raises():
    assert probe.is_instance(1, (str, int)) is True
    assert probe.is_subclass(bool, int) is True and probe.is_subclass(int, str) is False
    with pytest.raises(LookupError, match="instance check failed"):
        probe.is_instance(1, Broken)
    with pytest.raises(LookupError, match="subclass check failed"):
        probe.is_subclass(int, Broken)
    with pytest.raises(TypeError):
        probe.is_subclass(1, int)


class Base:
    def run(self):
        return "base"


class Inherits(Base):
    pass


class Overrides(Base):
    def run(self):
        return "override"


def shadowed():
    obj = Inherits()
    obj.run = lambda: "instance"
    return obj


@pytest.mark.parametrize(
    "make, expected",
    [(Base, False), (Inherits, False), (Overrides, True), (shadowed, True)],
    ids=["base", "inherits", "overrides", "instance-attribute"],
)
def test_overrides(make, expected):
    assert probe.overrides(make(), Base, "run") is expected


def test_class_if_loaded_never_imports():
    assert probe.class_if_loaded("asyncio", "Future") is asyncio.Future
    assert probe.class_if_loaded("asyncio", "NoSuchClass") is None
    assert "this" not in sys.modules
    assert probe.class_if_loaded("this", "s") is None
    assert "this" not in sys.modules
