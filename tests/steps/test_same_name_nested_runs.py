"""Nested pipelines behind steps of one name (one step object, or two objects of one name) called twice in one
graph task (in the members of a squashed parallel step, or one after the other), with the parent's saver lent to
the nested runs or a saver of their own: each call keeps its own checkpoints, whichever member runs first, and a
resume (after a restart too) finds each call's own."""

import asyncio
from typing import Any

import pytest
from support.reducer_trails import names, reducer_state_types
from support.resumed_sessions import run_answering, sessions  # noqa: F401 (a fixture)

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import if_else, interrupt as ask_step, parallel, subgraph, transform, try_catch


STATE_TYPES = reducer_state_types(tag=Any, ans=Any)


def set_tag(tag):
    return transform(lambda data: tag, output_state="tag", name=f"set{tag}")


def echo(label, asks):
    async def run(data):
        await asyncio.sleep(0.005 if data.get("tag") == "A" else 0)  # the first member ends last
        return [f"{label}:{data.get('tag')}:{data.get('ans')}"]

    return transform(run, input_states=["tag", "ans"] if asks else ["tag"], output_state="trail", name="echo")


def nested(state, label, asks, own_saver):
    steps = [ask_step("q?", resume_value_map="ans", name="ask")] if asks else []
    inner = Pipeline([*steps, echo(label, asks)], state_type=state, name=f"inner_{label}", checkpointer=own_saver)
    return subgraph(inner, input_map={"tag": "tag"}, name="sub")


# The two nesting steps: one object in both members, or two objects of one name over different pipelines
def one_object(state, asks, own_saver=None):
    step = nested(state, "echo", asks, own_saver)
    return step, step, ("echo", "echo")


def one_name(state, asks, own_saver=None):
    return nested(state, "left", asks, own_saver), nested(state, "right", asks, own_saver), ("left", "right")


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


def twice_in_sequence(first, second, state):
    return [try_catch([set_tag("A"), first, set_tag("B"), second], name="guarded")]


PLACES = [squashed, squashed_twice, in_try_body, in_if_branch, in_nested_pipeline, twice_in_sequence]


@pytest.mark.parametrize("place", PLACES, ids=lambda place: place.__name__)
@pytest.mark.parametrize("steps", [one_object, one_name], ids=lambda steps: steps.__name__)
@pytest.mark.parametrize("asks", [False, True], ids=["no question", "asking"])
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
@pytest.mark.parametrize("nested_saver", ["lent", "own"])
async def test_each_call_keeps_its_own_nested_run(place, steps, asks, reducer, nested_saver, sessions):
    state = STATE_TYPES[reducer]
    labels = None

    def build(saver):
        nonlocal labels
        first, second, labels = steps(state, asks, saver if nested_saver == "own" else None)
        return Pipeline(place(first, second, state), state_type=state, checkpointer=saver)

    asked, result = await run_answering(sessions, build, lambda question, before: f"a{before + 1}")
    # members ask in member order (calls in sequence, in call order), so the first answer is the first one's
    answers = ("a1", "a2") if asks else (None, None)
    assert asked == (["q?", "q?"] if asks else [])
    assert names(result["trail"]) == [f"{labels[0]}:A:{answers[0]}", f"{labels[1]}:B:{answers[1]}"]


async def nested_names(saver, own_saver):
    """The names the nested runs' checkpoints are kept under: below their parent task's namespace in a lent
    saver, or the threads of their own saver."""
    found = set()
    async for checkpoint in saver.alist(None):
        configurable = checkpoint.config["configurable"]
        if own_saver and configurable["thread_id"] != "t":
            found.add(configurable["thread_id"])
        elif not own_saver and "|" in configurable["checkpoint_ns"]:
            found.add(configurable["checkpoint_ns"].split("|", 1)[1])
    return found


@pytest.mark.parametrize("place, lent, own", [
    (twice_in_sequence, {"sub", "sub|1"}, {"t:guarded:sub", "t:guarded:sub|1"}),
    (squashed, {"par[0]/sub", "par[1]/sub"}, {"t:par:par[0]/sub", "t:par:par[1]/sub"}),
    (squashed_twice, {"par[0]/sub", "par[1]/inner_par[0]/sub"}, {"t:par:par[0]/sub", "t:par:par[1]/inner_par[0]/sub"}),
], ids=["in sequence", "squashed", "squashed twice"])
@pytest.mark.parametrize("nested_saver", ["lent", "own"])
async def test_calls_are_named_by_their_place_in_the_task(place, lent, own, nested_saver, saver):
    state = STATE_TYPES["operator_add"]
    first, second, labels = one_name(state, asks=True, own_saver=saver if nested_saver == "own" else None)
    pipeline = Pipeline(place(first, second, state), state_type=state, checkpointer=saver)
    result = await pipeline.invoke({"trail": []}, thread_id="t")
    for _ in range(4):  # two questions; a run that asks again and again fails below
        if "__interrupt__" in result:
            result = await pipeline.resume("t", "yes")
    assert names(result["trail"]) == ["left:A:yes", "right:B:yes"]
    assert await nested_names(saver, nested_saver == "own") == (own if nested_saver == "own" else lent)
