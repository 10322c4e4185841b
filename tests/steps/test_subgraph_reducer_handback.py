"""What a nested pipeline hands back to a parent key with a reducer: only the items this run added, whether the
nested pipeline keeps its thread in a saver of its own across runs, and whether an output map renames the key."""

import operator
from typing import Annotated, Any, TypedDict

import pytest
from langgraph.graph.message import add_messages

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import if_else, interrupt, no_op, parallel, subgraph, transform, try_catch, while_do

from support.reducer_trails import names, say

REDUCERS = {"operator_add": operator.add, "add_messages": add_messages}


def parent_state(reducer):
    return TypedDict("Parent", {"trail": Annotated[list, reducer], "answer": Any, "n": int}, total=False)


def renamed_state(reducer):
    return TypedDict("Renamed", {"steps": Annotated[list, reducer], "answer": Any, "n": int}, total=False)


# Where the subgraph step stands, and how often one parent run runs it
def top(step):
    return [step], 1


def if_branch(step):
    return [if_else(lambda state: True, step, no_op(), name="place")], 1


def try_body(step):
    return [try_catch(step, name="place")], 1


def squashed_branch(step):
    return [parallel([step], squash=True, name="place")], 1


def while_do_body(step):
    count = transform(lambda data: (data.get("n") or 0) + 1, ["n"], output_state="n", name="count")
    return [while_do([step, count], lambda state: (state.get("n") or 0) < 2, name="place")], 2


PLACES = [top, if_branch, try_body, squashed_branch, while_do_body]

# (output map, whether the nested pipeline has a saver of its own)
HANDBACKS = {
    "whole state, own saver": (None, True),
    "renamed key, no saver": ({"trail": "steps"}, False),
    "renamed key, own saver": ({"trail": "steps"}, True),
}


def nesting_step(inner, output_map):
    if output_map is None:
        return subgraph(inner, name="sub")
    return subgraph(inner, output_state_map=output_map, input_map={"steps": "trail"}, name="sub")


@pytest.mark.parametrize("place", PLACES, ids=lambda place: place.__name__)
@pytest.mark.parametrize("reducer", list(REDUCERS))
@pytest.mark.parametrize("handback", list(HANDBACKS))
async def test_each_parent_run_gets_only_the_items_its_nested_runs_added(place, reducer, handback, saver):
    output_map, own_saver = HANDBACKS[handback]
    nested_state = parent_state if output_map is None else renamed_state
    key = "trail" if output_map is None else "steps"
    inner = Pipeline([say("i1", key), say("i2", key)], state_type=nested_state(REDUCERS[reducer]), name="inner",
                     checkpointer=saver if own_saver else None)
    steps, nested_runs = place(nesting_step(inner, output_map))
    outer = Pipeline([say("o"), *steps, say("z")], state_type=parent_state(REDUCERS[reducer]), checkpointer=saver)

    one_run = ["o", *["i1", "i2"] * nested_runs, "z"]
    first = await outer.invoke({"trail": [], "n": 0}, thread_id="t")
    assert names(first["trail"]) == one_run
    # a second run on the same thread: the nested thread still holds the first run's items
    second = await outer.invoke({"trail": [], "n": 0}, thread_id="t")
    assert names(second["trail"]) == one_run * 2


@pytest.mark.parametrize("place", PLACES, ids=lambda place: place.__name__)
@pytest.mark.parametrize("reducer", list(REDUCERS))
@pytest.mark.parametrize("first_question", ["answered", "left unanswered"])
async def test_a_nested_pipeline_that_asks_hands_back_only_this_runs_items(place, reducer, first_question, saver):
    state = parent_state(REDUCERS[reducer])
    inner = Pipeline([say("i1"), interrupt("q?", resume_value_map="answer", name="ask"), say("i2")],
                     state_type=state, name="inner", checkpointer=saver)
    steps, nested_runs = place(subgraph(inner, name="sub"))
    outer = Pipeline([say("o"), *steps, say("z")], state_type=state, checkpointer=saver)

    async def run_answering(answer):
        result = await outer.invoke({"trail": [], "n": 0}, thread_id="t")
        questions = 0
        while "__interrupt__" in result and questions < 2 * nested_runs:
            result = await outer.resume("t", answer)
            questions += 1
        assert questions == nested_runs
        return result

    one_run = ["o", *["i1", "i2"] * nested_runs, "z"]
    if first_question == "answered":
        assert names((await run_answering("a"))["trail"]) == one_run
        expected = one_run * 2
    else:
        stopped = await outer.invoke({"trail": [], "n": 0}, thread_id="t")
        assert names(stopped["trail"]) == ["o"] and "__interrupt__" in stopped
        expected = ["o", *one_run]  # the new run starts the nested run afresh
    result = await run_answering("b")
    assert names(result["trail"]) == expected
    assert result["answer"] == "b"
