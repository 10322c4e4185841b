"""A nested pipeline that stops at two questions at once (two of its graph tasks ask in one step): the parent
shows every one, each under its own id, and a resume with a map of those ids answers each, wherever the nesting
step stands, in a saver of the nested pipeline's own or the one the parent lends it."""

import operator
from typing import Annotated, Any, TypedDict

import pytest
from support.reducer_trails import names
from support.resumed_sessions import run_answering, sessions  # noqa: F401 (a fixture)
from test_subgraph_interrupt_places import PLACE_TRAIL, PLACES, STATE_TYPES, AskDirectly, say

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import interrupt as ask_step, parallel, subgraph

ANSWERS = {"a1?": "ans1", "a2?": "ans2"}

# How a nested branch asks its question "a<k>?", whose answer goes to the key a<k>
ASKERS = {
    "interrupt_step": lambda k: ask_step(f"a{k}?", resume_value_map=f"a{k}", name=f"ask{k}"),
    "interrupt_call": lambda k: AskDirectly(f"ask{k}", f"a{k}"),
}


def asking_at_once(state, ran, asker, saver):
    """A nested pipeline whose two branches, graph nodes of their own, each ask between two steps."""
    branches = [[say(f"x{k}", ran), ASKERS[asker](k), say(f"y{k}", ran)] for k in (1, 2)]
    return Pipeline([parallel(branches, squash=False, name="fan")], state_type=state, name="inner",
                    checkpointer=saver)


def parent_builder(place, state, ran, asker, own_saver):
    def build(saver):
        inner = asking_at_once(state, ran, asker, saver if own_saver else None)
        steps = place([subgraph(inner, name="sub")], ran, state)
        return Pipeline([say("o1", ran), *steps, say("o2", ran)], state_type=state, checkpointer=saver)

    return build


SAVERS = {"lent_saver": False, "own_saver": True}


@pytest.mark.parametrize("place", PLACES, ids=lambda place: place.__name__)
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
@pytest.mark.parametrize("saver", list(SAVERS))
async def test_both_questions_are_shown_with_their_ids_and_a_map_of_them_answers_each(place, reducer, saver,
                                                                                      sessions):
    ran = []
    build = parent_builder(place, STATE_TYPES[reducer], ran, "interrupt_step", SAVERS[saver])
    stopped = await build(await sessions.next()).invoke({"trail": []}, thread_id="t")
    shown = stopped["__interrupt__"]
    assert sorted(question.value for question in shown) == ["a1?", "a2?"]
    assert len({question.id for question in shown}) == 2

    pipeline = build(await sessions.next())
    snapshot = await pipeline.get_state("t")
    assert {(question.id, question.value) for question in snapshot.interrupts} == {
        (question.id, question.value) for question in shown}

    result = await pipeline.resume("t", {question.id: ANSWERS[question.value] for question in shown})
    assert "__interrupt__" not in result
    assert (result["a1"], result["a2"]) == ("ans1", "ans2")
    trail = names(result["trail"])
    assert (trail[0], trail[-1]) == ("o1", "o2")
    assert sorted(trail[1:-1]) == sorted(["x1", "x2", "y1", "y2", *PLACE_TRAIL.get(place, [])])
    # the resume went on from the nested checkpoints: nothing before the questions ran again
    assert [ran.count(name) for name in ("o1", "x1", "x2", "y1", "y2", "o2")] == [1] * 6


# How the caller answers: (the resume value, the questions left after it) in turn
def both_at_once(shown):
    return [({question.id: ANSWERS[question.value] for question in shown}, [])]


def one_by_id_then_the_other(shown):
    first, second = shown
    return [({first.id: ANSWERS[first.value]}, [second.value]), (ANSWERS[second.value], [])]


@pytest.mark.parametrize("answering", [both_at_once, one_by_id_then_the_other], ids=lambda answering: answering.__name__)
@pytest.mark.parametrize("asker", list(ASKERS))
@pytest.mark.parametrize("saver", list(SAVERS))
async def test_each_answer_reaches_its_own_question(answering, asker, saver, sessions):
    ran = []
    build = parent_builder(PLACES[0], STATE_TYPES["operator_add"], ran, asker, SAVERS[saver])
    result = await build(await sessions.next()).invoke({"trail": []}, thread_id="t")
    for reply, left in answering(result["__interrupt__"]):
        result = await build(await sessions.next()).resume("t", reply)
        assert [question.value for question in result.get("__interrupt__", [])] == left
    assert (result["a1"], result["a2"]) == ("ans1", "ans2")
    assert ran.count("x1") == ran.count("x2") == 1


@pytest.mark.parametrize("saver", list(SAVERS))
async def test_questions_asked_at_once_in_turn_are_each_answered(saver, sessions):
    """The nested pipeline asks two at once, then, once they are answered, one more: the last keeps the plain
    answer a single question takes."""
    ran = []
    state = TypedDict("State", {"trail": Annotated[list, operator.add], "a1": Any, "a2": Any, "a3": Any}, total=False)

    def build(saver_now):
        fan = asking_at_once(state, ran, "interrupt_step", None).steps
        later = ask_step("a3?", resume_value_map="a3", name="ask3")
        inner = Pipeline([*fan, later], state_type=state, name="inner",
                         checkpointer=saver_now if SAVERS[saver] else None)
        return Pipeline([subgraph(inner, name="sub")], state_type=state, checkpointer=saver_now)

    asked, result = await run_answering(sessions, build, {**ANSWERS, "a3?": "ans3"})
    assert sorted(asked[:2]) == ["a1?", "a2?"] and asked[2:] == ["a3?"]
    assert (result["a1"], result["a2"], result["a3"]) == ("ans1", "ans2", "ans3")
