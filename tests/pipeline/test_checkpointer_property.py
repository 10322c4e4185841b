"""A Pipeline subclass that replaces the `checkpointer` property runs, resumes and reads its threads on the saver
the property gives, at the top level and nested in another pipeline."""

import operator
from typing import Annotated, Any, TypedDict

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.graph.message import add_messages

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import interrupt, subgraph, transform


class AddedState(TypedDict, total=False):
    trail: Annotated[list, operator.add]
    answer: Any


class MessageState(TypedDict, total=False):
    trail: Annotated[list, add_messages]
    answer: Any


def names(trail):
    return [getattr(item, "content", item) for item in trail or []]


def say(word):
    return transform(lambda data: [word], output_state="trail", name=word)


def sharing(saver):
    """A subclass whose pipelines all keep their checkpoints in `saver`."""

    class Sharing(Pipeline):
        @property
        def checkpointer(self):
            return saver

        @checkpointer.setter
        def checkpointer(self, value):
            pass

    return Sharing


async def threads_in(saver):
    return {listed.config["configurable"]["thread_id"] async for listed in saver.alist(None)}


@pytest.mark.parametrize("state_type", [AddedState, MessageState], ids=["operator.add", "add_messages"])
async def test_a_top_level_run_keeps_its_thread_in_the_property_saver(state_type, saver):
    def build():
        return sharing(saver)([say("a"), interrupt("q?", resume_value_map="answer", name="ask"), say("z")],
                              state_type=state_type)

    first = await build().invoke({"trail": []}, thread_id="t")
    assert "__interrupt__" in first and await threads_in(saver) == {"t"}
    assert (await build().get_state("t")).next == ("ask",)
    resumed = await build().resume("t", "A")  # another pipeline of the class finds the thread
    assert (names(resumed["trail"]), resumed["answer"]) == (["a", "z"], "A")


@pytest.mark.parametrize("asks", [True, False], ids=["nested asks", "nested asks nothing"])
@pytest.mark.parametrize("state_type", [AddedState, MessageState], ids=["operator.add", "add_messages"])
async def test_a_nested_run_keeps_its_thread_in_the_property_saver(asks, state_type, saver):
    inner_steps = [say("a"), interrupt("q?", resume_value_map="answer", name="ask")] if asks else [say("a")]
    inner = sharing(saver)(inner_steps, state_type=state_type, name="inner")
    parent_saver = InMemorySaver()
    outer = Pipeline([say("o"), subgraph(inner, name="sub"), say("z")], state_type=state_type,
                     checkpointer=parent_saver)
    result = await outer.invoke({"trail": []}, thread_id="t")
    if asks:
        result = await outer.resume("t", "A")
    assert names(result["trail"]) == ["o", "a", "z"]
    assert await threads_in(saver) == {"t:sub"}

