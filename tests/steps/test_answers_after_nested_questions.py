"""A question asked after a nested pipeline's questions in the same graph task (a squashed branch after the nested
one, the rest of a try-catch body, a map beside it): each question gets its own answer, as in separate graph
tasks, in a saver of the nested pipeline's own or the one the parent lends it, after a restart too."""

import asyncio
from typing import Any

import pytest
from langgraph.types import interrupt
from support.reducer_trails import names, reducer_state_types, say
from support.resumed_sessions import run_answering, sessions  # noqa: F401 (a fixture)

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import interrupt as ask_step, map_reduce, parallel, subgraph, transform, try_catch

STATE_TYPES = reducer_state_types(b1=Any, b2=Any, c=Any, items=list, out=Any)
SAVERS = {"lent_saver": False, "own_saver": True}


def answer(question, count):
    return f"for {question}"


def asking_call(key):
    return transform(lambda data: interrupt(f"{key}?"), output_state=key, name=f"ask_{key}")


# The question asked after the nested pipeline's: by code calling interrupt() itself, or by an interrupt step
DIRECT_ASKERS = {
    "interrupt_call": lambda: asking_call("c"),
    "interrupt_step": lambda: ask_step("c?", resume_value_map="c", name="ask_c"),
}


def nested(state, saver, keys):
    """A subgraph step whose pipeline asks for each of `keys` in turn."""
    inner = Pipeline([*[asking_call(key) for key in keys], say("nested_done")], state_type=state, name="inner",
                     checkpointer=saver)
    return subgraph(inner, name="sub")


# Where the nested step and the step asking after it share one graph task: the steps holding them
def squashed_branches(first, then, state):
    return [parallel([[first], [then]], squash=True, name="place")]


def try_body(first, then, state):
    return [try_catch([first, then], say("caught"), name="place")]


def squashed_branch_list(first, then, state):
    return [parallel([[first, then], [say("other")]], squash=True, name="place")]


def in_nested_pipeline(first, then, state):
    """The squashed branches in a task of a nested pipeline on the saver its parent lends it."""
    return [subgraph(Pipeline(squashed_branches(first, then, state), state_type=state, name="middle"), name="outer")]


PLACES = [squashed_branches, try_body, squashed_branch_list, in_nested_pipeline]
PLACE_TRAIL = {squashed_branch_list: ["other"]}

# The questions the nested pipeline asks, by the state keys of their answers
NESTED_QUESTIONS = {"once": ["b1"], "twice": ["b1", "b2"]}


@pytest.mark.parametrize("place", PLACES, ids=lambda place: place.__name__)
@pytest.mark.parametrize("nested_questions", list(NESTED_QUESTIONS))
@pytest.mark.parametrize("direct", list(DIRECT_ASKERS))
@pytest.mark.parametrize("saver", list(SAVERS))
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_a_question_after_nested_ones_gets_its_own_answer(place, nested_questions, direct, saver, reducer,
                                                                  sessions):
    state, keys = STATE_TYPES[reducer], NESTED_QUESTIONS[nested_questions]

    def build(run_saver):
        first = nested(state, run_saver if SAVERS[saver] else None, keys)
        steps = place(first, DIRECT_ASKERS[direct](), state)
        return Pipeline([say("o"), *steps, say("z")], state_type=state, checkpointer=run_saver)

    asked, result = await asyncio.wait_for(run_answering(sessions, build, answer), 30)
    questions = [*keys, "c"]
    assert asked == [f"{key}?" for key in questions]
    assert {key: result.get(key) for key in questions} == {key: f"for {key}?" for key in questions}
    # the nested update is handed back once
    trail = names(result["trail"])
    handed_back = sorted(["nested_done", *PLACE_TRAIL.get(place, [])])
    assert (trail[0], sorted(trail[1:-1]), trail[-1]) == ("o", handed_back, "z")


def asking_at_once(state, saver, then_b3=False):
    """A subgraph step whose pipeline asks b1? and b2? at once (two graph nodes), and b3? after b2? in its node."""
    second = (transform(lambda data: [interrupt("b2?"), interrupt("b3?")], output_state="b2", name="ask_b2_b3")
              if then_b3 else asking_call("b2"))
    inner = Pipeline([parallel([[asking_call("b1")], [second]], squash=False, name="at_once"), say("nested_done")],
                     state_type=state, name="inner", checkpointer=saver)
    return subgraph(inner, name="sub")


def parent_of_asking_at_once(place, state, saver, then_b3=False):
    def build(run_saver):
        first = asking_at_once(state, run_saver if SAVERS[saver] else None, then_b3)
        return Pipeline([say("o"), *place(first, asking_call("c"), state), say("z")], state_type=state,
                        checkpointer=run_saver)

    return build


@pytest.mark.parametrize("place", PLACES, ids=lambda place: place.__name__)
@pytest.mark.parametrize("saver", list(SAVERS))
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_a_question_after_nested_ones_answered_by_id_and_then_plainly_gets_its_own_answer(place, saver, reducer,
                                                                                                sessions):
    build = parent_of_asking_at_once(place, STATE_TYPES[reducer], saver, then_b3=True)
    asked, result = await asyncio.wait_for(run_answering(sessions, build, answer), 30)
    assert (sorted(asked[:2]), asked[2:]) == (["b1?", "b2?"], ["b3?", "c?"])
    assert (result["b1"], result["b2"], result["c"]) == ("for b1?", ["for b2?", "for b3?"], "for c?")


@pytest.mark.parametrize("place", PLACES, ids=lambda place: place.__name__)
@pytest.mark.parametrize("saver", list(SAVERS))
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_nested_questions_answered_one_at_a_time_by_id_are_each_shown_once(place, saver, reducer, sessions):
    build = parent_of_asking_at_once(place, STATE_TYPES[reducer], saver)
    result = await build(await sessions.next()).invoke({"trail": []}, thread_id="t")
    shown = []
    while "__interrupt__" in result and len(shown) < 5:
        pending = result["__interrupt__"]
        shown.append(sorted(question.value for question in pending))
        result = await build(await sessions.next()).resume("t", {pending[0].id: f"for {pending[0].value}"})
    assert shown[0] == ["b1?", "b2?"] and shown[2:] == [["c?"]]
    assert len(shown[1]) == 1 and shown[1][0] in shown[0]
    assert (result["b1"], result["b2"], result["c"]) == ("for b1?", "for b2?", "for c?")


@pytest.mark.parametrize("first_answered", ["b1?", "b2?"])
@pytest.mark.parametrize("saver", list(SAVERS))
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_a_nested_pipeline_alone_answered_one_id_at_a_time_asks_each_question_once(first_answered, saver,
                                                                                          reducer, sessions):
    state = STATE_TYPES[reducer]

    def build(run_saver):
        first = asking_at_once(state, run_saver if SAVERS[saver] else None, then_b3=True)
        return Pipeline([say("o"), first, say("z")], state_type=state, checkpointer=run_saver)

    result = await build(await sessions.next()).invoke({"trail": []}, thread_id="t")
    answered = []
    while "__interrupt__" in result and len(answered) < 5:
        question = sorted(result["__interrupt__"], key=lambda pending: pending.value != first_answered)[0]
        answered.append(question.value)
        result = await build(await sessions.next()).resume("t", {question.id: f"for {question.value}"})
    assert sorted(answered) == ["b1?", "b2?", "b3?"]
    assert (result["b1"], result["b2"]) == ("for b1?", ["for b2?", "for b3?"])


@pytest.mark.parametrize("saver", list(SAVERS))
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_questions_answered_by_id_after_a_nested_ones_get_their_own_answers(saver, reducer, sessions):
    state = STATE_TYPES[reducer]

    def build(run_saver):
        first = nested(state, run_saver if SAVERS[saver] else None, ["b1", "b2"])
        return Pipeline(squashed_branches(first, asking_call("c"), state), state_type=state, checkpointer=run_saver)

    asked, result = await asyncio.wait_for(run_answering(sessions, build, answer, by_id=True), 30)
    assert asked == ["b1?", "b2?", "c?"]
    assert (result["b1"], result["b2"], result["c"]) == ("for b1?", "for b2?", "for c?")


def asking_items(data):
    return interrupt(f"item {data['item']}?")


@pytest.mark.parametrize("saver", list(SAVERS))
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_map_items_asking_beside_a_nested_pipeline_get_their_own_answers(saver, reducer, sessions):
    state = STATE_TYPES[reducer]

    def build(run_saver):
        first = nested(state, run_saver if SAVERS[saver] else None, ["b1"])
        items = map_reduce("out", asking_items, input_map={"item": "items"}, name="mr")
        return Pipeline(squashed_branches(first, items, state), state_type=state, checkpointer=run_saver)

    asked, result = await asyncio.wait_for(
        run_answering(sessions, build, answer, {"trail": [], "items": [1, 2]}), 30)
    assert asked == ["b1?", "item 1?", "item 2?"]
    assert (result["b1"], result["out"]) == ("for b1?", ["for item 1?", "for item 2?"])
