"""A map-reduce step whose map function calls interrupt() for its items: the items run at once, yet they ask in
item order and each answer reaches the item whose question it answers, whichever item reaches its question
first, wherever the step stands and after a restart too; items that do not ask still run at once."""

import asyncio
import collections
import threading
import time
from typing import Any

import pytest
from langgraph.types import interrupt
from support.reducer_trails import names, reducer_state_types, say
from support.resumed_sessions import LateFirst, run_answering, sessions  # noqa: F401 (sessions: a fixture)
from support.step_places import if_branch, nested_own_saver, nested_pipeline, top, try_body

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import interrupt as ask_step, map_reduce, parallel

STATE_TYPES = reducer_state_types(items=list, out=Any, b=Any)


# Per item: the delay before it asks, and the questions it asks (none: it answers itself).
ASKING = {
    "first reaches its question first": {1: (0.0, ["q1"]), 2: (0.02, ["q2"]), 3: (0.04, ["q3"])},
    "last reaches its question first": {1: (0.04, ["q1"]), 2: (0.02, ["q2"]), 3: (0.0, ["q3"])},
    "the middle one does not ask": {1: (0.04, ["q1"]), 2: (0.0, []), 3: (0.0, ["q3"])},
    "the first asks twice": {1: (0.04, ["q1", "q1b"]), 2: (0.02, ["q2"]), 3: (0.0, ["q3"])},
}


def answers_of(item, questions):
    return [interrupt(question) for question in questions] or [f"self{item}"]


def sync_map(plan):
    def ask(data):
        delay, questions = plan[data["item"]]
        time.sleep(delay)
        return answers_of(data["item"], questions)

    return ask


def async_map(plan):
    async def ask(data):
        delay, questions = plan[data["item"]]
        await asyncio.sleep(delay)
        return answers_of(data["item"], questions)

    return ask


MAP_KINDS = {"sync": sync_map, "async": async_map}


# where the map-reduce step stands (besides the shared places)
def squashed_branch(step, state, saver):
    """After a branch that asks first: the items' questions come after its own."""
    return [parallel([[ask_step("b?", resume_value_map="b", name="ask_b")], [step]], squash=True, name="fan")]


PLACES = [top, if_branch, try_body, squashed_branch, nested_pipeline, nested_own_saver]
PLACE_QUESTIONS = {squashed_branch: ["b?"]}


@pytest.mark.parametrize("place", PLACES, ids=lambda place: place.__name__)
@pytest.mark.parametrize("asking", list(ASKING))
@pytest.mark.parametrize("map_kind", list(MAP_KINDS))
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_each_item_gets_the_answer_to_its_own_question(place, asking, map_kind, reducer, sessions):
    state, plan = STATE_TYPES[reducer], ASKING[asking]

    def build(saver):
        step = map_reduce("out", MAP_KINDS[map_kind](plan), input_map={"item": "items"}, name="mr")
        return Pipeline([say("o"), *place(step, state, saver), say("z")], state_type=state, checkpointer=saver)

    asked, result = await asyncio.wait_for(
        run_answering(sessions, build, lambda question, count: f"for {question}", {"trail": [], "items": [1, 2, 3]}),
        30)
    questions = [question for item in (1, 2, 3) for question in plan[item][1]]
    assert asked == PLACE_QUESTIONS.get(place, []) + questions
    assert result["out"] == [[f"for {question}" for question in plan[item][1]] or [f"self{item}"] for item in (1, 2, 3)]
    assert names(result["trail"]) == ["o", "z"]


def meeting_map(map_kind):
    """Item 1 asks; items 2 and 3 each wait until the other is running too, which only items run at once do."""
    if map_kind == "sync":
        meeting = threading.Barrier(2, timeout=5)

        def meet(data):
            if data["item"] == 1:
                return interrupt("q1")
            meeting.wait()
            return data["item"]

        return meet

    arrived = []

    async def meet(data):
        if data["item"] == 1:
            return interrupt("q1")
        arrived.append(data["item"])
        while len(arrived) < 2:
            await asyncio.sleep(0.001)
        return data["item"]

    return meet


@pytest.mark.parametrize("map_kind", list(MAP_KINDS))
async def test_items_that_do_not_ask_run_at_once_beside_one_that_asks(map_kind, sessions):
    state = STATE_TYPES["operator_add"]

    def build(saver):
        step = map_reduce("out", meeting_map(map_kind), input_map={"item": "items"}, name="mr")
        return Pipeline([step], state_type=state, checkpointer=saver)

    asked, result = await asyncio.wait_for(
        run_answering(sessions, build, {"q1": "yes"}, {"trail": [], "items": [1, 2, 3]}), 30)
    assert asked == ["q1"]
    assert result["out"] == ["yes", 2, 3]


@pytest.mark.parametrize("map_kind", list(MAP_KINDS))
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_a_map_question_pending_beside_another_nodes_is_answered_by_its_id(map_kind, reducer, sessions):
    state, plan = STATE_TYPES[reducer], ASKING["last reaches its question first"]

    def build(saver):
        step = map_reduce("out", MAP_KINDS[map_kind](plan), input_map={"item": "items"}, name="mr")
        beside = [ask_step("b?", resume_value_map="b", name="ask_b"), say("after_b")]
        return Pipeline([parallel([[step], beside], squash=False, name="fan")], state_type=state, checkpointer=saver)

    asked, result = await asyncio.wait_for(
        run_answering(sessions, build, lambda question, count: f"for {question}", {"trail": [], "items": [1, 2, 3]}),
        30)
    # the first map question and the other node's come together; the items' next ones one by one
    assert sorted(asked[:2]) == ["b?", "q1"] and asked[2:] == ["q2", "q3"]
    assert (result["out"], result["b"]) == ([["for q1"], ["for q2"], ["for q3"]], "for b?")
    assert names(result["trail"]) == ["after_b"]


# Starts per item over the thread: an item that asked out of turn runs again only when no item before it (nor a
# branch before the map) stopped at a question, so once per run where every earlier question is answered.
STARTS = {"default": {1: 4, 2: 7, 3: 6}, squashed_branch: {1: 5, 2: 8, 3: 7}}


@pytest.mark.parametrize("place", PLACES, ids=lambda place: place.__name__)
@pytest.mark.parametrize("map_kind", list(MAP_KINDS))
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_an_item_asking_out_of_turn_behind_a_pending_question_is_not_run_again(place, map_kind, reducer,
                                                                                     sessions):
    state, items = STATE_TYPES[reducer], LateFirst([1, 2, 3])

    def ask(data):
        return items.ask(data["item"], f"q{data['item']}")

    async def ask_async(data):
        return await items.ask_async(data["item"], f"q{data['item']}")

    def build(saver):
        items.new_run()
        step = map_reduce("out", ask if map_kind == "sync" else ask_async, input_map={"item": "items"}, name="mr")
        return Pipeline([say("o"), *place(step, state, saver), say("z")], state_type=state, checkpointer=saver)

    asked, result = await asyncio.wait_for(
        run_answering(sessions, build, lambda question, count: f"for {question}", {"trail": [], "items": [1, 2, 3]}),
        30)
    assert asked == PLACE_QUESTIONS.get(place, []) + ["q1", "q2", "q3"]
    assert result["out"] == ["for q1", "for q2", "for q3"]
    assert dict(items.starts) == STARTS.get(place, STARTS["default"])


async def run_failing_once(sessions, build, inputs):
    """Runs the pipeline answering every pending question by its id; a resume that fails is followed by a run on
    from the failure (`invoke(None)`). The questions asked, the failures and the final state."""
    saver = await sessions.next()
    result = await build(saver).invoke(inputs, thread_id="t")
    asked, failures = [], 0
    while "__interrupt__" in result and len(asked) < 8:
        pending = result["__interrupt__"]
        asked += [question.value for question in pending]
        saver = await sessions.next()
        try:
            result = await build(saver).resume("t", {question.id: f"for {question.value}" for question in pending})
        except Exception:
            failures += 1
            saver = await sessions.next()
            result = await build(saver).invoke(None, thread_id="t")
    return asked, failures, result


@pytest.mark.parametrize("place", PLACES, ids=lambda place: place.__name__)
@pytest.mark.parametrize("map_kind", list(MAP_KINDS))
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_an_item_failing_after_its_answer_gets_it_again_and_the_next_item_asks_its_own(place, map_kind,
                                                                                          reducer, sessions):
    state, attempts = STATE_TYPES[reducer], collections.Counter()

    def ask_then_fail_once(data):
        answer = interrupt(f"q{data['item']}")
        attempts[data["item"]] += 1
        if data["item"] == 2 and attempts[2] == 1:
            raise ValueError("flaky")
        return answer

    async def ask_then_fail_once_async(data):
        return ask_then_fail_once(data)

    def build(saver):
        mapper = ask_then_fail_once if map_kind == "sync" else ask_then_fail_once_async
        step = map_reduce("out", mapper, input_map={"item": "items"}, name="mr")
        return Pipeline([say("o"), *place(step, state, saver), say("z")], state_type=state, checkpointer=saver)

    asked, failures, result = await asyncio.wait_for(
        run_failing_once(sessions, build, {"trail": [], "items": [1, 2, 3]}), 30)
    assert failures == 1
    assert asked == PLACE_QUESTIONS.get(place, []) + ["q1", "q2", "q3"]
    assert result["out"] == ["for q1", "for q2", "for q3"]
    assert names(result["trail"]) == ["o", "z"]
