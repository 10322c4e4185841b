"""Nested pipelines that ask questions: their checkpoints live in the parent's saver when they have none of their
own, so a process that resumes over the same saver file loses nothing, and nested runs side by side in one node
each get their own answer."""

from typing import Any, TypedDict

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver

from execution_support import FuncStep
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.interrupt_step import InterruptStep
from vorl_pipeline.steps.parallel_step import ParallelStep
from vorl_pipeline.steps.subgraph_step import SubgraphStep


class State(TypedDict, total=False):
    trail: list
    answer: Any


def mark(name, ran):
    """Appends its name to the trail and to `ran`, which outlives the pipelines of one test."""

    def update(state, runtime, config):
        ran.append(name)
        return {"trail": [*state.get("trail", []), name]}

    return FuncStep(name, update)


def parent(ran, saver, nested_saver=None):
    """A new parent over `saver` whose nested pipeline asks between two steps."""
    nested = Pipeline([mark("asked_before", ran), InterruptStep("ask", resume_value_map="answer"),
                       mark("asked_after", ran)], state_type=State, checkpointer=nested_saver)
    return Pipeline([mark("first", ran), SubgraphStep("nested", nested), mark("last", ran)], state_type=State,
                    checkpointer=saver)


async def test_a_resumed_process_goes_on_inside_the_nested_pipeline(tmp_path):
    ran = []
    path = str(tmp_path / "checkpoints.db")
    async with AsyncSqliteSaver.from_conn_string(path) as saver:
        stopped = await parent(ran, saver).invoke({"trail": []}, thread_id="t")
    assert "__interrupt__" in stopped and ran == ["first", "asked_before"]
    async with AsyncSqliteSaver.from_conn_string(path) as saver:  # a new process: new objects, the same file
        done = await parent(ran, saver).resume("t", "yes")
    assert ran == ["first", "asked_before", "asked_after", "last"]
    assert (done["trail"], done["answer"]) == (["first", "asked_before", "asked_after", "last"], "yes")


@pytest.mark.parametrize("own", [True, False], ids=["own_saver", "lent_saver"])
async def test_a_nested_pipeline_with_a_saver_of_its_own_keeps_using_it(own):
    ran, parent_saver, nested_saver = [], InMemorySaver(), InMemorySaver()
    pipeline = parent(ran, parent_saver, nested_saver if own else None)
    await pipeline.invoke({"trail": []}, thread_id="t")
    assert (await pipeline.resume("t", "yes"))["answer"] == "yes"
    assert bool(nested_saver.storage) is own
    assert len(parent_saver.storage) == (1 if own else 2)  # the parent's thread, and the nested run's


class Asked(TypedDict, total=False):
    trail: list
    q1: Any
    q2: Any


def asking(name, ran):
    """A nested pipeline that asks `name` and keeps the answer under its own key."""
    return Pipeline([mark(f"{name}_before", ran), InterruptStep(name, message=name, resume_value_map=name),
                     mark(f"{name}_after", ran)], state_type=Asked)


def two_asking_branches(ran, saver):
    branches = [SubgraphStep("one", asking("q1", ran), output_state_map={"q1": "q1"}),
                SubgraphStep("two", asking("q2", ran), output_state_map={"q2": "q2"})]
    return Pipeline([ParallelStep("both", branches, squash=True)], state_type=Asked, checkpointer=saver)


@pytest.mark.parametrize("restart", [False, True], ids=["one_process", "restart_between_answers"])
async def test_nested_questions_in_squashed_branches_each_get_their_own_answer(tmp_path, restart):
    ran, path, asked = [], str(tmp_path / "checkpoints.db"), []
    async with AsyncSqliteSaver.from_conn_string(path) as saver:
        pipeline = two_asking_branches(ran, saver)
        result = await pipeline.invoke({"trail": []}, thread_id="t")
        for answer in ("first", "second"):
            (pending,) = result["__interrupt__"]
            asked.append(pending.value)
            if restart:
                async with AsyncSqliteSaver.from_conn_string(path) as fresh:
                    result = await two_asking_branches(ran, fresh).resume("t", answer)
            else:
                result = await pipeline.resume("t", answer)
            if "__interrupt__" not in result:
                break
    assert asked == ["q1", "q2"]
    assert (result["q1"], result["q2"]) == ("first", "second")
    assert "__interrupt__" not in result
