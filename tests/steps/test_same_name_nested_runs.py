"""Nested pipelines behind steps of one name (one step object, or two objects of one name) in the members of a
squashed parallel step, with the parent's saver lent to the nested runs: each call keeps its own checkpoints,
whichever member runs first, and a resume (after a restart too) finds each member's own."""

import asyncio
import operator
from typing import Annotated, Any, TypedDict

import pytest
from langgraph.graph.message import add_messages
from resumed_sessions import run_answering, sessions  # noqa: F401 (a fixture)

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import if_else, interrupt as ask_step, parallel, subgraph, transform, try_catch


def state_type(reducer):
    return TypedDict("State", {"trail": Annotated[list, reducer], "tag": Any, "ans": Any}, total=False)


STATE_TYPES = {"operator_add": state_type(operator.add), "add_messages": state_type(add_messages)}


def names(trail):
    return [getattr(item, "content", item) for item in trail]


def set_tag(tag):
    return transform(lambda data: tag, output_state="tag", name=f"set{tag}")


def echo(label, asks):
    async def run(data):
        await asyncio.sleep(0.005 if data.get("tag") == "A" else 0)  # the first member ends last
        return [f"{label}:{data.get('tag')}:{data.get('ans')}"]

    return transform(run, input_states=["tag", "ans"] if asks else ["tag"], output_state="trail", name="echo")


def nested(state, label, asks):
    steps = [ask_step("q?", resume_value_map="ans", name="ask")] if asks else []
    return subgraph(Pipeline([*steps, echo(label, asks)], state_type=state, name=f"inner_{label}"),
                    input_map={"tag": "tag"}, name="sub")


# The two nesting steps: one object in both members, or two objects of one name over different pipelines
def one_object(state, asks):
    step = nested(state, "echo", asks)
    return step, step, ("echo", "echo")


def one_name(state, asks):
    return nested(state, "left", asks), nested(state, "right", asks), ("left", "right")


# Where the two members stand
def squashed(first, second, state):
    return [parallel([[set_tag("A"), first], [set_tag("B"), second]], squash=True, name="par")]


def squashed_twice(first, second, state):
    inner = parallel([[set_tag("B"), second]], squash=True, name="inner_par")
    return [parallel([[set_tag("A"), first], [inner]], squash=True, name="par")]


def in_try_body(first, second, state):
    return [try_catch(squashed(first, second, state), name="guarded")]


def in_if_branch(first, second, state):
    return [if_else(lambda data: True, squashed(first, second, state), set_tag("no"), name="choose")]


def in_nested_pipeline(first, second, state):
    return [subgraph(Pipeline(squashed(first, second, state), state_type=state, name="middle"), name="outer")]


PLACES = [squashed, squashed_twice, in_try_body, in_if_branch, in_nested_pipeline]


@pytest.mark.parametrize("place", PLACES, ids=lambda place: place.__name__)
@pytest.mark.parametrize("steps", [one_object, one_name], ids=lambda steps: steps.__name__)
@pytest.mark.parametrize("asks", [False, True], ids=["no question", "asking"])
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_each_member_keeps_its_own_nested_run(place, steps, asks, reducer, sessions):
    state = STATE_TYPES[reducer]
    labels = None

    def build(saver):
        nonlocal labels
        first, second, labels = steps(state, asks)
        return Pipeline(place(first, second, state), state_type=state, checkpointer=saver)

    asked, result = await run_answering(sessions, build, lambda question, before: f"a{before + 1}")
    # members ask in member order, so the first answer is the first member's
    answers = ("a1", "a2") if asks else (None, None)
    assert asked == (["q?", "q?"] if asks else [])
    assert names(result["trail"]) == [f"{labels[0]}:A:{answers[0]}", f"{labels[1]}:B:{answers[1]}"]


async def nested_namespaces(saver):
    """The names the nested runs' checkpoints are kept under, below their parent task's namespace."""
    found = set()
    async for checkpoint in saver.alist(None):
        ns = checkpoint.config["configurable"]["checkpoint_ns"]
        if "|" in ns:
            found.add(ns.split("|", 1)[1])
    return found


def twice_in_sequence(first, second, state):
    return [try_catch([set_tag("A"), first, set_tag("B"), second], name="guarded")]


@pytest.mark.parametrize("place, expected", [
    (twice_in_sequence, {"sub", "sub|1"}),
    (squashed, {"par[0]/sub", "par[1]/sub"}),
    (squashed_twice, {"par[0]/sub", "par[1]/inner_par[0]/sub"}),
], ids=["in sequence", "squashed", "squashed twice"])
async def test_calls_are_named_by_their_place_in_the_task(place, expected, saver):
    state = STATE_TYPES["operator_add"]
    first, second, labels = one_name(state, asks=True)
    pipeline = Pipeline(place(first, second, state), state_type=state, checkpointer=saver)
    result = await pipeline.invoke({"trail": []}, thread_id="t")
    while "__interrupt__" in result:
        result = await pipeline.resume("t", "yes")
    assert names(result["trail"]) == ["left:A:yes", "right:B:yes"]
    assert await nested_namespaces(saver) == expected
