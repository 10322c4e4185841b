"""A nested pipeline that asks questions without a saver of its own keeps its checkpoints in the saver its parent's
run lends it: it reports that saver while it runs and warns of no saver made for it. A pipeline that runs on its
own with a saver made for it still reports that one and warns once."""

import logging
import operator
from typing import Annotated, Any, TypedDict

import pytest
from langgraph.checkpoint.memory import InMemorySaver

from execution_support import FuncStep
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.interrupt_step import InterruptStep
from vorl_pipeline.steps.parallel_step import ParallelStep
from vorl_pipeline.steps.subgraph_step import SubgraphStep

AUTO_CREATED = "Auto-created an InMemorySaver"


class State(TypedDict, total=False):
    trail: Annotated[list, operator.add]
    answer: Any


def asking(reported):
    """A pipeline that asks between two steps; the first records the saver the pipeline reports meanwhile."""
    pipelines = []

    def record(state, runtime, config):
        reported.append(pipelines[0].checkpointer)
        return {"trail": ["before"]}

    pipelines.append(Pipeline([FuncStep("before", record), InterruptStep("ask", resume_value_map="answer"),
                               FuncStep("after", lambda state, runtime, config: {"trail": ["after"]})],
                              state_type=State))
    return pipelines[0]


PLACES = {
    "step": lambda nested: [SubgraphStep("nested", nested)],
    "parallel_branch": lambda nested: [ParallelStep("both", [SubgraphStep("nested", nested)])],
    "squashed_branch": lambda nested: [ParallelStep("both", [SubgraphStep("nested", nested)], squash=True)],
    "nested_twice": lambda nested: [SubgraphStep("middle", Pipeline([SubgraphStep("nested", nested)],
                                                                    state_type=State))],
}


def lent_from(reported):
    """The saver under a lent one: a run nested twice is lent its parent's lent saver, scoped further."""
    while hasattr(reported, "checkpoint_ns"):
        reported = reported.saver
    return reported


def auto_created_warnings(caplog):
    return [record for record in caplog.records if AUTO_CREATED in record.getMessage()]


async def ask_and_answer(parent):
    assert "__interrupt__" in await parent.invoke({"trail": []}, thread_id="t")
    return await parent.resume("t", "yes")


@pytest.mark.parametrize("place", PLACES)
async def test_a_nested_pipeline_reports_the_saver_its_parent_lends(place, saver, caplog):
    caplog.set_level(logging.WARNING)
    reported = []
    parent = Pipeline(PLACES[place](asking(reported)), state_type=State, checkpointer=saver)
    done = await ask_and_answer(parent)
    assert (done["trail"], done["answer"]) == (["before", "after"], "yes")
    assert reported and all(lent_from(seen) is saver for seen in reported)  # the parent's, seen from its task
    assert auto_created_warnings(caplog) == []


async def test_a_parent_that_makes_a_saver_warns_once_and_lends_it(caplog):
    caplog.set_level(logging.WARNING)
    reported = []
    parent = Pipeline([SubgraphStep("nested", asking(reported))], state_type=State)
    await ask_and_answer(parent)
    assert len(auto_created_warnings(caplog)) == 1  # the parent's: the nested pipeline made none its own
    assert isinstance(parent.checkpointer, InMemorySaver)
    assert reported and all(lent_from(seen) is parent.checkpointer for seen in reported)


async def test_a_pipeline_run_on_its_own_reports_and_warns_of_the_saver_made_for_it(caplog):
    caplog.set_level(logging.WARNING)
    reported = []
    pipeline = asking(reported)
    done = await ask_and_answer(pipeline)
    assert done["answer"] == "yes"
    assert isinstance(pipeline.checkpointer, InMemorySaver) and reported == [pipeline.checkpointer]
    assert len(auto_created_warnings(caplog)) == 1
