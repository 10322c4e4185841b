"""Arguments of the constructor, invoke and the state operations: each wrong one is refused up front with a coded
error naming it, and a randomized loop of bad inputs meets only coded errors."""

import json
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import TypedDict

import pytest
from langgraph.checkpoint.memory import InMemorySaver

from execution_support import FuncStep, add
from vorl_datastore.cache import InMemoryCache
from vorl_pipeline.exceptions import PipelineTypeError, PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.types import CacheConfig

HERE = Path(__file__).resolve().parent


class State(TypedDict, total=False):
    x: int


def one_step(**kwargs):
    return Pipeline([add("a", "x")], state_type=State, **kwargs)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"steps": 5}, PipelineTypeError, "steps must be a list of pipeline steps, not 5."),
        ({"steps": "ab"}, PipelineTypeError, "steps must be a list of pipeline steps, not 'ab'."),
        ({"steps": [None]}, PipelineTypeError, "steps item 0 must be a pipeline step, not None."),
        ({"steps": [add("a", "x"), add("a", "y")]}, PipelineValueError, "steps holds two steps named 'a'."),
        ({"steps": [add("__end__", "x")]}, PipelineValueError, "Step name '__end__' is reserved by the graph."),
        ({"steps": [add("a:b", "x")]}, PipelineValueError, "Step name 'a:b' holds the reserved character ':'."),
        ({"recursion_limit": "30"}, PipelineTypeError, "recursion_limit must be a positive integer, not '30'."),
        ({"recursion_limit": 0}, PipelineValueError, "recursion_limit must be a positive integer, not 0."),
        ({"recursion_limit": True}, PipelineTypeError, "recursion_limit must be a positive integer, not True."),
        ({"name": 3}, PipelineTypeError, "name must be a string or None, not 3."),
        ({"name": "bad\ud800"}, PipelineValueError, "name must be text that UTF-8 can encode, not 'bad\\ud800'"),
        ({"cache": {"store": 1}}, PipelineTypeError, "cache must be a CacheConfig or None, not a dict object."),
        ({"checkpointer": "memory"}, PipelineTypeError,
         "checkpointer must be a LangGraph checkpoint saver, a data store or None, not 'memory'."),
        ({"interrupt_before": 5}, PipelineTypeError,
         "interrupt_before must be '*', a node name or a list of node names, not 5."),
        ({"fallback": [add("f", "x"), None]}, PipelineTypeError,
         "fallback must be a pipeline step or a list of pipeline steps, not a list object."),
    ],
)
def test_constructor_arguments_are_refused_naming_the_argument(kwargs, error, message):
    arguments = {"steps": [add("a", "x")], "state_type": State, **kwargs}
    with pytest.raises(error) as caught:
        Pipeline(**arguments)
    assert str(caught.value).startswith(message)
    assert str(caught.value).endswith(" and retry.")


@pytest.mark.parametrize("name", [None, "", "   "])
def test_a_cached_pipeline_needs_a_name(name):
    with pytest.raises(PipelineValueError, match="^A cached pipeline needs a name, which names its cache."):
        one_step(name=name, cache=CacheConfig(store=InMemoryCache()))


async def test_cached_pipelines_of_different_names_keep_their_answers_apart():
    store = InMemoryCache()
    doubling = Pipeline([FuncStep("d", lambda s, r, c: {"x": s["x"] * 2})], state_type=State, name="double",
                        cache=CacheConfig(store=store))
    adding = one_step(name="add", cache=CacheConfig(store=store))
    assert (await doubling.invoke({"x": 5}), await adding.invoke({"x": 5})) == ({"x": 10}, {"x": 6})


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"initial_state": 5}, PipelineTypeError,
         "initial_state must be a dictionary, a Pydantic model, a LangGraph Command or None, not 5."),
        ({"initial_state": [("x", 1)]}, PipelineTypeError, "initial_state must be a dictionary"),
        ({"config": ["thread_id"]}, PipelineTypeError,
         "config must be a dictionary with string keys or None, not a list object."),
        ({"config": {1: "x"}}, PipelineTypeError, "config must be a dictionary with string keys or None"),
        ({"context": "user"}, PipelineTypeError, "context must be a dictionary with string keys or None, not 'user'."),
        ({"thread_id": "   "}, PipelineValueError, "thread_id cannot be empty. Pass a non-empty thread_id and retry."),
        ({"config": {"thread_id": " "}}, PipelineValueError, "thread_id cannot be empty."),
        ({"interrupt_after": 1.5}, PipelineTypeError,
         "interrupt_after must be '*', a node name or a list of node names, not 1.5."),
        ({"include_outputs_from": 3}, PipelineTypeError, "include_outputs_from must be a set of node names, not 3."),
        ({"include_outputs_from": "a"}, PipelineTypeError, "include_outputs_from must be a set of node names"),
        ({"include_outputs_from": {1}}, PipelineTypeError, "include_outputs_from must be a set of node names"),
        ({"trace_config": "on"}, PipelineTypeError,
         "trace_config must be a dictionary of content-capture settings by domain or None, not 'on'."),
        ({"trace_config": {"lm": {"enabled": "sometimes"}}}, PipelineValueError,
         "trace_config holds a setting content capture does not accept."),
    ],
)
async def test_invoke_arguments_are_refused_before_anything_runs(kwargs, error, message):
    ran = []
    pipeline = Pipeline([FuncStep("a", lambda s, r, c: ran.append(1))], state_type=State)
    arguments = {"initial_state": {}, **kwargs}
    with pytest.raises(error) as caught:
        await pipeline.invoke(**arguments)
    assert str(caught.value).startswith(message)
    assert ran == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.update_state("t", {}, as_node=3), "as_node must be a string or None, not 3."),
        (lambda p: p.update_state("t", {}, task_id=[]), "task_id must be a string or None, not a list object."),
        (lambda p: p.get_state_history("t", limit="2"), "limit must be a positive integer or None, not '2'."),
        (lambda p: p.get_state_history("t", history_filter=[1]), "history_filter must be a dictionary or None"),
        (lambda p: p.get_state_history("t", before="c1"), "before must be a dictionary or None, not 'c1'."),
        (lambda p: p.fork_from("t", 7, {}), "checkpoint_id must be a string, not 7."),
        (lambda p: p.fork_from("t", "c1", {}, checkpoint_ns=None), "checkpoint_ns must be a string, not None."),
        (lambda p: p.afork_from("t", "c1", {}, as_node=1), "as_node must be a string or None, not 1."),
    ],
)
async def test_state_operation_arguments_are_refused_naming_the_argument(call, message):
    pipeline = one_step(checkpointer=InMemorySaver())
    with pytest.raises(PipelineTypeError) as caught:
        result = call(pipeline)
        if hasattr(result, "__await__"):
            await result
    assert str(caught.value).startswith(message)


FUZZ = """
    import asyncio, json, random, sys
    sys.path.insert(0, {here!r})
    from typing import TypedDict
    from langgraph.checkpoint.memory import InMemorySaver
    from langgraph.types import Command
    from execution_support import add
    from vorl_pipeline.exceptions import BasePipelineError
    from vorl_pipeline.pipeline.pipeline import Pipeline

    class State(TypedDict, total=False):
        x: int

    class Odd:
        def __repr__(self):
            raise RuntimeError("no repr")

        def __len__(self):
            raise RuntimeError("no len")

    random.seed(1213)
    VALUES = [None, 0, -1, 1, 2**70, 10**5000, 1.5, float("nan"), True, "", "   ", "a", "x\\ud800", b"x", [], [None],
              ["a"], ["nope"], [1, 2], ("a",), {{}}, {{1: 2}}, {{"x": 1}}, {{"thread_id": 5}}, {{"configurable": 3}},
              {{"recursion_limit": 0}}, {{"a"}}, frozenset(), object(), Odd(), int, State, dict, InMemorySaver,
              InMemorySaver(), add("a", "x"), [add("a", "x")], Command(), Command(resume=1), lambda: None, iter([1])]
    CONSTRUCTOR = ["steps", "state_type", "input_type", "output_type", "context_schema", "recursion_limit", "name",
                   "cache", "checkpointer", "interrupt_before", "interrupt_after", "infer_schema", "fallback", "catch"]
    INVOKE = ["initial_state", "config", "thread_id", "context", "interrupt_before", "interrupt_after",
              "include_outputs_from", "trace_attributes", "trace_config"]
    raw = []

    def pick():
        return random.choice(VALUES)

    async def main():
        for case in range({cases}):
            target = random.random()
            try:
                if target < 0.4:
                    kwargs = {{name: pick() for name in random.sample(CONSTRUCTOR, random.randint(1, 3))}}
                    kwargs.setdefault("steps", [add("a", "x")])
                    pipeline = Pipeline(**kwargs)
                    pipeline.build_graph()
                else:
                    pipeline = Pipeline([add("a", "x")], state_type=State, checkpointer=InMemorySaver())
                    if target < 0.85:
                        kwargs = {{name: pick() for name in random.sample(INVOKE, random.randint(1, 3))}}
                        await asyncio.wait_for(pipeline.invoke(**kwargs), 10)
                    else:
                        operation = random.choice(["get_state", "update_state", "resume", "fork_from",
                                                   "get_state_history"])
                        arguments = [pick() for _ in range({{"get_state": 1, "update_state": 2, "resume": 2,
                                                             "fork_from": 3, "get_state_history": 1}}[operation])]
                        result = getattr(pipeline, operation)(*arguments)
                        if hasattr(result, "__await__"):
                            await asyncio.wait_for(result, 10)
            except BasePipelineError:
                pass
            except Exception as error:
                raw.append((case, type(error).__name__, str(error)[:200]))

    asyncio.run(main())
    print(json.dumps(raw))
"""


def test_a_randomized_loop_of_bad_arguments_meets_only_coded_errors():
    source = textwrap.dedent(FUZZ).format(here=str(HERE), cases=3000)
    done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", source], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    raw = json.loads(done.stdout.strip().splitlines()[-1])
    assert raw == []
