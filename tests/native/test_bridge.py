"""The native layer seen from Python: importer, functions, coroutines and classes."""

import asyncio
import copy
import gc
import importlib
import importlib.resources
import importlib.util
import inspect
import pickle
import subprocess
import sys
import threading
import tracemalloc
import weakref

import pytest

import vorl_pipeline
from vorl_pipeline import _native_testing as probe
from vorl_pipeline.steps import no_op, transform


# ---------------------------------------------------------------- importer


def test_root_import_is_bare():
    code = (
        "import sys, vorl_pipeline;"
        "names = sorted(k for k in vars(vorl_pipeline) if not k.startswith('__'));"
        "loaded = sorted(m for m in sys.modules if m.startswith(('vorl_pipeline.', 'langgraph')));"
        "print(names, loaded, vorl_pipeline.__doc__)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[] [] Handles the overall orchestration of the RAG pipelines."


def test_unknown_submodule_is_module_not_found():
    with pytest.raises(ModuleNotFoundError) as info:
        importlib.import_module("vorl_pipeline.nonexistent")
    assert info.value.name == "vorl_pipeline.nonexistent"


def test_native_module_has_a_real_spec():
    spec = importlib.util.find_spec("vorl_pipeline._native_testing")
    assert spec.name == "vorl_pipeline._native_testing"
    assert spec.origin == vorl_pipeline.__file__
    assert probe.__spec__.name == spec.name
    assert probe.__file__ == vorl_pipeline.__file__
    assert vorl_pipeline._native_testing is probe
    assert importlib.reload(probe) is probe


def test_package_data_found_with_resources():
    root = importlib.resources.files("vorl_pipeline")
    assert root.is_dir()


# ---------------------------------------------------------------- functions


def test_argument_binding_follows_python_rules():
    assert probe.describe_args(1, 2, d=4) == {
        "a": 1, "b": 2, "c": 3, "rest": (), "d": 4, "e": None, "extra": {},
    }
    out = probe.describe_args(1, 2, 5, 6, 7, d=4, z=9)
    assert (out["c"], out["rest"], out["extra"]) == (5, (6, 7), {"z": 9})
    assert probe.given_arguments(second=None) == {"first": False, "second": True}


def test_annotations_are_visible_to_typing_and_tools():
    import typing

    from langchain_core.tools import StructuredTool

    assert typing.get_type_hints(probe.annotated) == {"count": int, "label": str, "return": str}
    tool = StructuredTool.from_function(func=probe.annotated, name="repeat", description="Repeats a label.")
    assert tool.invoke({"count": 2, "label": "ab"}) == "abab"
    assert probe.describe_args.__annotations__ == {}


@pytest.mark.parametrize("is_async", [False, True])
def test_captured_objects_are_collected_with_their_function(is_async):
    import gc
    import weakref

    class Holder:
        pass

    holder = Holder()
    factory = probe.make_async_closure if is_async else probe.make_closure
    holder.function = factory(holder)  # a cycle through the function's captures
    alive = weakref.ref(holder)
    if is_async:
        assert asyncio.run(holder.function()) is holder
    else:
        assert holder.function() is holder
    del holder
    gc.collect()
    assert alive() is None


def test_return_annotation_is_collected_with_its_function():
    class Annotation:
        pass

    annotation = Annotation()
    annotation.function = probe.returning(annotation)  # a cycle through the return annotation
    assert inspect.signature(annotation.function).return_annotation is annotation
    alive = weakref.ref(annotation)
    del annotation
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("make", [probe.make_closure, probe.make_async_closure], ids=["sync", "async"])
def test_function_cleared_by_the_gc_raises_when_called(make):
    function = make(object())
    probe.clear_function(function)  # what the GC does to a function in a cycle it breaks
    with pytest.raises(RuntimeError, match=r"\.<locals>\.closure was cleared by the garbage collector$"):
        function()


def describe_args(a, /, b, c=3, *rest, d, e=None, **extra):
    """Python twin of probe.describe_args."""


async def node(state, runtime, config=None):
    """Python twin of probe.node."""


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("describe_args", (), {}),
        ("describe_args", (1,), {}),
        ("describe_args", (1, 2), {}),
        ("describe_args", (1, 2), {"d": 1, "b": 3}),
        ("node", (), {}),
        ("node", (1, 2, 3, 4), {}),
        ("node", (1,), {"config": 2}),
        ("node", (1, 2), {"other": 3}),
        ("node", (1, 2), {"\udcff": 3}),
        ("node", (1, 2), {"state": 3}),
    ],
)
def test_argument_errors_read_as_python_gives_them(name, args, kwargs):
    twin = globals()[name]
    with pytest.raises(TypeError) as expected:
        twin(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        getattr(probe, name)(*args, **kwargs)
    assert str(got.value) == str(expected.value).replace(twin.__qualname__, name, 1)


def python_twin(function):
    """A Python function with the parameters of `function` (defaults None, no annotations), under its name."""
    parameters = [parameter.replace(annotation=inspect.Parameter.empty,
                                    default=inspect.Parameter.empty if parameter.default is inspect.Parameter.empty
                                    else None)
                  for parameter in inspect.signature(function).parameters.values()]
    signature = inspect.Signature(parameters)
    namespace = {}
    exec(f"def {function.__name__}{signature}:\n    pass", namespace)
    return namespace[function.__name__]


@pytest.mark.parametrize(
    "function, args, kwargs",
    [
        (probe.await_value, (1, 2), {}),
        (probe.raise_stop_iteration, (1,), {}),
        (probe.returning, (1, 2, 3), {}),
        (no_op, (1, 2), {}),
        (probe.annotated, (1, 2, 3), {}),
        (probe.given_arguments, (1, 2, 3), {}),
        (transform, (len, None, 3), {"output_state": "x"}),
        (transform, (len, None, 3), {"output_state": "x", "name": "n"}),
        (probe.await_value, (1, 2), {"awaitable": 3}),
        (probe.await_value, (1, 2), {"other": 3}),
    ],
    ids=["exact one", "none", "exact one, two over", "range to one", "range to two", "range from none",
         "range with a keyword-only", "range with keyword-onlys", "a keyword given twice first",
         "an unknown keyword first"],
)
def test_surplus_positional_arguments_read_as_python_gives_them(function, args, kwargs):
    with pytest.raises(TypeError) as expected:
        python_twin(function)(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        function(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def test_positional_only_names_go_to_var_keyword():
    assert probe.describe_args(1, a=1, b=2, d=1, c=1)["extra"] == {"a": 1}


def fresh(name):
    """`name` as a new string object: equal to the parameter name, not the interned one."""
    copied = "".join(list(name))
    assert copied is not sys.intern(copied)
    return copied


class CaseFolded(str):
    """A keyword that equals a parameter name by its own `__eq__` only."""

    def __eq__(self, other):
        return self.casefold() == str(other).casefold()

    __hash__ = str.__hash__


class Incomparable(str):
    def __eq__(self, other):
        raise LookupError("compared")

    __hash__ = str.__hash__


@pytest.mark.parametrize(
    "name, args, kwargs, expected",
    [
        ("given_arguments", (), {fresh("second"): 2}, {"first": False, "second": True}),
        ("given_arguments", (), {CaseFolded("SECOND"): 2}, {"first": False, "second": True}),
        ("given_arguments", (), {Incomparable("second"): 2}, LookupError),
        ("given_arguments", (), {"second": 2, fresh("first"): 1}, {"first": True, "second": True}),
        ("describe_args", (1, 2), {"d": 4, fresh("rest"): 6, fresh("extra"): 7},
         {"a": 1, "b": 2, "c": 3, "rest": (), "d": 4, "e": None, "extra": {"rest": 6, "extra": 7}}),
        ("given_arguments", (1,), {fresh("first"): 1}, "got multiple values for argument 'first'"),
        ("given_arguments", (), {fresh("third"): 1}, "got an unexpected keyword argument 'third'"),
    ],
)
def test_keywords_equal_to_a_parameter_name_bind_to_it(name, args, kwargs, expected):
    function = getattr(probe, name)
    if isinstance(expected, type):
        with pytest.raises(expected):
            function(*args, **kwargs)
    elif isinstance(expected, str):
        with pytest.raises(TypeError, match=expected):
            function(*args, **kwargs)
    else:
        assert function(*args, **kwargs) == expected


class Untouchable(LookupError):
    """An error that records every read of its `__notes__`, which fails."""

    reads = 0

    @property
    def __notes__(self):
        Untouchable.reads += 1
        raise ValueError("read")


def test_a_binding_error_reaches_the_caller_untouched(monkeypatch):
    class Raising(str):
        def __eq__(self, other):
            raise Untouchable("compared")

        __hash__ = str.__hash__

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    Untouchable.reads = 0
    with pytest.raises(Untouchable):
        probe.given_arguments(**{Raising("other"): 1})
    assert (Untouchable.reads, unraisable) == (0, [])


def test_function_introspection():
    sig = inspect.signature(probe.describe_args)
    assert str(sig) == "(a, /, b, c=3, *rest, d, e=None, **extra)"
    assert probe.describe_args.__name__ == "describe_args"
    assert probe.describe_args.__module__ == "vorl_pipeline._native_testing"
    probe.describe_args.custom = 1
    assert probe.describe_args.__dict__["custom"] == 1
    assert inspect.iscoroutinefunction(probe.node)
    assert asyncio.iscoroutinefunction(probe.node)
    assert not inspect.iscoroutinefunction(probe.describe_args)
    assert pickle.loads(pickle.dumps(probe.describe_args)) is probe.describe_args
    assert copy.deepcopy(probe.describe_args) is probe.describe_args


async def test_langgraph_node_runs_on_loop_thread_with_injection():
    from langgraph.graph import END, START, StateGraph
    from typing_extensions import TypedDict

    class State(TypedDict, total=False):
        thread: int
        runtime: object
        config: object

    graph = StateGraph(State)
    graph.add_node("native", probe.node)
    graph.add_edge(START, "native")
    graph.add_edge("native", END)
    result = await graph.compile().ainvoke({}, {"configurable": {"thread_id": "t"}})
    assert result["thread"] == threading.get_ident()
    assert type(result["runtime"]).__name__ == "Runtime"
    assert result["config"]["configurable"]["thread_id"] == "t"


# ---------------------------------------------------------------- coroutines


@pytest.mark.parametrize("value", [(1, 2), (), None, ValueError("x"), StopIteration(3)])
def test_return_values_come_back_unchanged(value):
    assert asyncio.run(probe.return_value(value)) is value


async def test_awaits_python_awaitables():
    async def python_coro():
        await asyncio.sleep(0)
        return "py"

    loop = asyncio.get_running_loop()
    future = loop.create_future()
    loop.call_soon(future.set_result, "future")
    assert await probe.await_value(python_coro()) == "py"
    assert await probe.await_value(future) == "future"
    assert await probe.await_value(asyncio.sleep(0.001, "slept")) == "slept"
    assert await probe.await_value(probe.return_value(5)) == 5
    task = asyncio.create_task(probe.await_value(asyncio.sleep(0, "task")), context=None)
    assert await task == "task"
    assert await asyncio.gather(probe.return_value(1), probe.await_value(asyncio.sleep(0, 2))) == [1, 2]
    assert await asyncio.wait_for(probe.await_value(asyncio.sleep(0, 3)), 1) == 3
    assert await probe.gather_all([probe.return_value(1), python_coro()]) == [1, "py"]


def test_is_a_coroutine_for_asyncio():
    coro = probe.return_value(1)
    assert asyncio.iscoroutine(coro)
    assert not coro.cr_running and coro.__name__ == "return_value"
    coro.close()


async def test_cancellation_reaches_cpp_and_cancels_task():
    log = []
    future = asyncio.get_running_loop().create_future()
    task = asyncio.create_task(probe.await_logged(future, log))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert future.cancelled()
    assert log[0][0] == "caught" and isinstance(log[0][1], asyncio.CancelledError)
    assert log[1] == "cleanup"


async def test_exception_identity_traceback_and_cause():
    error = KeyError("boom")

    async def failing():
        raise error

    log = []
    with pytest.raises(KeyError) as info:
        await probe.await_logged(failing(), log)
    assert info.value is error
    assert log[0][1] is error
    assert "failing" in "".join(__import__("traceback").format_tb(info.value.__traceback__))

    with pytest.raises(ValueError, match="wrapped") as wrapped:
        await probe.await_and_wrap(failing(), ValueError)
    assert wrapped.value.__cause__ is error


async def test_stop_iteration_in_body_becomes_runtime_error():
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        await probe.raise_stop_iteration()
    assert isinstance(info.value.__cause__, StopIteration)


def test_close_runs_cpp_cleanup_and_guards():
    log = []

    class Pending:
        def __await__(self):
            try:
                yield
            finally:
                log.append("inner closed")

    coro = probe.await_logged(Pending(), log)
    coro.send(None)
    coro.close()
    assert log[0] == "inner closed"
    assert log[1][0] == "caught" and isinstance(log[1][1], GeneratorExit)
    assert log[2] == "cleanup"
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    stubborn = probe.ignore_exit(Pending())
    stubborn.send(None)
    with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
        stubborn.close()


class CleansUpLater:
    """An awaitable whose cleanup has to wait: closing it fails with 'generator ignored GeneratorExit'."""

    def __await__(self):
        try:
            yield
        finally:
            yield


def test_a_frame_whose_delegate_fails_to_close_is_closed_all_the_same():
    # The frame sees the GeneratorExit, so only its cleanup runs; its close raises the delegate's error.
    log = []
    coro = probe.await_logged(CleansUpLater(), log)
    coro.send(None)
    with pytest.raises(RuntimeError, match="^generator ignored GeneratorExit$") as closing:
        coro.close()
    assert log[0][0] == "caught" and isinstance(log[0][1], GeneratorExit)
    assert log[0][1].__context__ is closing.value
    assert log[1] == "cleanup"

    wrapping = probe.await_and_wrap(CleansUpLater(), ValueError)
    wrapping.send(None)
    with pytest.raises(RuntimeError, match="^generator ignored GeneratorExit$"):
        wrapping.close()  # not wrapped: the handler never ran

    returning = probe.return_on_close(CleansUpLater(), "closed")
    returning.send(None)
    assert returning.close() == "closed"  # an end of the frame's own stands


async def python_await_value(awaitable):
    return await awaitable


@pytest.mark.parametrize("make", [python_await_value, probe.await_value], ids=["python", "native"])
def test_dropped_suspended_coroutine_closes_without_coming_back(make):
    seen = []

    class Pending:
        def __await__(self):
            try:
                yield
            finally:
                seen.append(outer())

    coro = make(Pending())
    coro.send(None)
    outer = weakref.ref(coro)
    del coro
    assert seen == [None]


async def python_return_on_close(awaitable, value):
    try:
        await awaitable
    except GeneratorExit:
        return value


@pytest.mark.parametrize("make", [python_return_on_close, probe.return_on_close], ids=["python", "native"])
def test_close_returns_what_the_closed_coroutine_returns(make):
    class Pending:
        def __await__(self):
            yield

    coro = make(Pending(), "closed")
    coro.send(None)
    assert coro.close() == "closed"


def test_unawaited_coroutine_warns():
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        probe.return_value(1)
        gc.collect()


async def test_async_helpers():
    async def agen():
        for i in range(3):
            yield i

    assert await probe.collect_async(agen()) == [0, 1, 2]
    assert await probe.run_in_thread(threading.get_ident) != threading.get_ident()

    class Manager:
        def __init__(self):
            self.exit_args = None

        async def __aenter__(self):
            return "value"

        async def __aexit__(self, *args):
            self.exit_args = args
            return isinstance(args[1], KeyError)

    async def body(value):
        raise KeyError(value)

    async def ok(value):
        return value + "!"

    cm = Manager()
    assert await probe.in_async_with(cm, body) is None
    assert isinstance(cm.exit_args[1], KeyError) and cm.exit_args[1].args == ("value",)
    assert await probe.in_async_with(cm, ok) == "value!"
    assert cm.exit_args == (None, None, None)


def test_with_block_exit_sees_exception():
    seen = []

    class Manager:
        def __enter__(self):
            return 1

        def __exit__(self, *args):
            seen.append(args[0])
            return False

    def body(value):
        raise ValueError(value)

    with pytest.raises(ValueError):
        probe.with_block(Manager(), body)
    assert seen == [ValueError]


class ExitRecorder:
    exit_type = None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        self.exit_type = exc_type
        return False

    async def __aenter__(self):
        return self.__enter__()

    async def __aexit__(self, *exc_info):
        return self.__exit__(*exc_info)


def test_a_native_failure_leaves_a_native_function_as_a_python_error():
    with pytest.raises(RuntimeError, match="native failure") as raised:
        probe.fail_natively()
    assert raised.value.__context__ is None


@pytest.mark.parametrize(
    "run",
    [probe.with_native_failure, lambda cm: asyncio.run(probe.async_with_native_failure(cm))],
    ids=["with", "async-with"],
)
def test_native_failure_in_a_with_body_reaches_exit(run):
    cm = ExitRecorder()
    with pytest.raises(RuntimeError, match="native failure"):
        run(cm)
    assert cm.exit_type is RuntimeError


async def test_no_leaks_over_many_awaits():
    async def one():
        return 1

    await probe.sum_awaits(one, 1000)
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    objects_before = len(gc.get_objects())
    assert await probe.sum_awaits(one, 100_000) == 100_000
    gc.collect()
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    growth = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    assert growth < 200_000
    assert len(gc.get_objects()) - objects_before < 1000


# ---------------------------------------------------------------- classes


@pytest.fixture(scope="module")
def classes():
    return probe.build_classes()


def test_plain_class_methods_bind_and_overrides_win(classes):
    Greeter = classes["Greeter"]

    class Named(Greeter):
        def name(self):
            return "Ada"

    assert Greeter().greet() == "Hello world"
    assert Named("Hi").greet() == "Hi Ada"
    assert Named().shout == "HELLO ADA"
    assert isinstance(Greeter.create(), Greeter)
    assert Greeter.plain(1) == 3
    clone = copy.deepcopy(Named("Hey"))
    assert clone.prefix == "Hey" and copy.copy(clone).greet() == "Hey Ada"


def test_method_reaches_its_own_class_when_the_class_is_made_again():
    first = probe.build_classes()["LoudGreeter"]
    made_before = first()
    second = probe.build_classes()["LoudGreeter"]  # as a reload of its module does
    assert second is not first
    assert made_before.greet() == second().greet() == "HELLO WORLD"


RELOAD_SCRIPT = """
import importlib
from vorl_core import Component
from vorl_pipeline.exclusions import ExclusionSet
from vorl_pipeline.steps import component_step, conditional_step
from vorl_pipeline.steps.no_op_step import NoOpStep

class Shout(Component):
    async def _run(self, text):
        return text.upper()

component = component_step.ComponentStep("shout", Shout(), output_state="loud", input_map={"text": "text"})
conditional = conditional_step.ConditionalStep("pick", {"a": NoOpStep("a"), "__default__": NoOpStep("b")})
importlib.reload(component_step)
importlib.reload(conditional_step)
assert component._prepare_inputs_from_dicts({"text": "hi"}, {}) == {"text": "hi"}
conditional.apply_exclusions(ExclusionSet.from_list(["pick"]))
print("ok")
"""


def test_steps_made_before_their_module_is_reloaded_keep_working():
    done = subprocess.run([sys.executable, "-c", RELOAD_SCRIPT], capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "ok", done.stderr


def test_abstract_methods_block_instantiation(classes):
    Shape = classes["Shape"]
    with pytest.raises(TypeError, match="abstract"):
        Shape()

    class Square(Shape):
        def area(self):
            return 4

    assert Square().describe() == "area 4"


def test_class_keywords_reach_the_metaclass():
    class Meta(type):
        def __new__(mcs, name, bases, ns, **kw):
            cls = super().__new__(mcs, name, bases, ns)
            cls.keywords = kw
            return cls

    class Base(metaclass=Meta):
        pass

    keyed = probe.build_classes(Base, {"abstract": True})["Keyed"]
    assert keyed.keywords == {"abstract": True}
    assert keyed().value() == 1


def test_pydantic_models_and_records(classes):
    Person = classes["Person"]
    p = Person(name="ada", age=3)
    assert p.name == "ADA" and p.label() == "ADA:3"
    assert Person.model_validate_json('{"name": "x"}').age == 0
    assert classes["Record"].__total__ is False
    frozen = classes["Frozen"](1)
    with pytest.raises(Exception):
        frozen.value = 2
    assert classes["Color"].RED == "red"
