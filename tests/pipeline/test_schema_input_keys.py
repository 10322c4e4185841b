"""What the caller passes for a key of the state reaches the run, also a key no step reads: the graph filters its
input by the state, not by the inferred keys the steps read (which tool export still shows)."""

import operator
from typing import Annotated, TypedDict

import pytest
from langchain_core.messages import HumanMessage
from langgraph.graph.message import add_messages
from pydantic import BaseModel

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import copy
from vorl_pipeline.steps.subgraph_step import SubgraphStep


class State(TypedDict, total=False):
    notes: Annotated[list, operator.add]
    messages: Annotated[list, add_messages]
    a: int
    b: int
    nested_notes: list
    nested_messages: list


def copying(**kwargs):
    """A pipeline whose one step reads `a` and writes `b`: nothing reads the reducer keys."""
    return Pipeline([copy("a", "b")], state_type=State, **kwargs)


def top_level(saver):
    return copying(checkpointer=saver), ("notes", "messages")


def nested(saver, own_graph):
    """The keys come back from the nested run's final state through the output map."""
    inner = copying(checkpointer=saver if own_graph else None)  # a saver of its own makes it run its graph
    step = SubgraphStep("inner", inner, output_state_map={"nested_notes": "notes", "nested_messages": "messages"})
    return Pipeline([step], state_type=State, checkpointer=saver), ("nested_notes", "nested_messages")


PLACES = {
    "top_level": top_level,
    "nested_graph": lambda saver: nested(saver, own_graph=True),
    "nested_direct": lambda saver: nested(saver, own_graph=False),
}


@pytest.mark.parametrize("place", PLACES)
async def test_reducer_keys_no_step_reads_keep_what_the_caller_passed(place, saver):
    pipeline, (notes_key, messages_key) = PLACES[place](saver)
    final = await pipeline.invoke({"notes": ["seen"], "messages": [HumanMessage("hi", id="m1")], "a": 1},
                                  thread_id="t")
    assert final[notes_key] == ["seen"]
    assert [(message.content, message.id) for message in final[messages_key]] == [("hi", "m1")]
    snapshot = await pipeline.get_state("t")
    assert snapshot.values["notes"] == ["seen"]


class Model(BaseModel):
    a: int
    label: str  # required, and read by no step
    b: int | None = None


async def test_a_required_model_field_no_step_reads_is_not_dropped():
    final = await Pipeline([copy("a", "b")], state_type=Model).invoke({"a": 1, "label": "x"})
    assert (final["a"], final["b"], final["label"]) == (1, 1, "x")


def test_tool_export_still_shows_only_the_keys_steps_read():
    pipeline = copying()
    assert list(pipeline.as_tool().input_schema["properties"]) == ["a"]
    assert pipeline._resolve_graph_schemas()[1] is None  # the graph takes its state schema as input
