"""A pipeline resumed from a data store gets back what LangGraph's own savers give back: typed state
values and the run's metadata."""

import dataclasses
import enum
import operator
from typing import Annotated, Any, TypedDict

import pytest
from checkpoint_support import FuncStep, PlainDataStore, use_plain_store_library
from langchain_core.messages import AIMessage, HumanMessage
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from langgraph.graph.message import add_messages
from pydantic import BaseModel
from vorl_core.schema.chunk import Chunk

from vorl_datastore import InMemoryDataStore, SQLiteDataStore
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps._func import if_else, no_op, subgraph, try_catch
from vorl_pipeline.steps.interrupt_step import InterruptStep


class Verdict(BaseModel):
    label: str
    score: float


@dataclasses.dataclass
class Span:
    start: int
    end: int


class Color(enum.Enum):
    RED = "red"


class Opaque(BaseModel):
    """A model no schema declares: stored bytes must not rebuild it unless the caller allows it."""

    value: int


class TypedState(TypedDict, total=False):
    chunks: list[Chunk]
    verdict: Verdict
    span: Span
    color: Color
    messages: Annotated[list, add_messages]
    seen: Annotated[list[str], operator.add]
    answer: str
    summary: str
    extra: Any


def typed_pipeline(checkpointer, place="top level"):
    def produce(state):
        return {
            "chunks": [Chunk(id="c1", content="first chunk")],
            "verdict": Verdict(label="ok", score=0.5),
            "span": Span(1, 2),
            "color": Color.RED,
            "messages": [HumanMessage(content="hi", id="m1")],
            "seen": ["produce"],
        }

    def read(state):  # fails on a dict where a typed value was written
        assert isinstance(state["extra"], dict)
        return {
            "summary": f"{state['chunks'][0].content}|{state['verdict'].label}|{state['span'].end}|"
            f"{state['color'].value}|{state['answer']}",
            "messages": [AIMessage(content="done", id="m2")],
            "seen": ["read"],
        }

    asked_and_read = [InterruptStep("ask", "Answer?", resume_value_map="answer"), FuncStep("read", read)]
    return Pipeline([FuncStep("produce", produce), *PLACES[place](asked_and_read, checkpointer)],
                    state_type=TypedState, checkpointer=checkpointer)


# Where the interrupted and the reading step stand.
PLACES = {
    "top level": lambda steps, checkpointer: steps,
    "branch": lambda steps, checkpointer: [if_else(lambda state: True, steps, no_op())],
    "try-catch body": lambda steps, checkpointer: [try_catch(steps)],
    "nested pipeline": lambda steps, checkpointer: [
        subgraph(Pipeline(steps, state_type=TypedState, checkpointer=checkpointer))
    ],
}


@pytest.fixture(params=["InMemorySaver", "AsyncSqliteSaver", "memory store", "sqlite store", "plain store"])
async def checkpointer(request, tmp_path, monkeypatch):
    if request.param == "InMemorySaver":
        yield InMemorySaver()
    elif request.param == "AsyncSqliteSaver":
        async with AsyncSqliteSaver.from_conn_string(str(tmp_path / "lg.db")) as saver:
            yield saver
    elif request.param == "memory store":
        yield InMemoryDataStore()
    elif request.param == "sqlite store":
        store = SQLiteDataStore(tmp_path / "store.db")
        yield store
        store.close()
    else:
        use_plain_store_library(monkeypatch)
        yield PlainDataStore()


async def run_to_the_end(pipeline, thread):
    halted = await pipeline.invoke({"extra": {"plain": 1}}, thread_id=thread, config={"metadata": {"user": "bob"}})
    assert "__interrupt__" in halted
    return await pipeline.resume(thread, "yes")


@pytest.mark.parametrize("place", PLACES)
async def test_a_resumed_state_keeps_its_types_as_in_memory(checkpointer, place):
    expected = await run_to_the_end(typed_pipeline(InMemorySaver(), place), "t")
    result = await run_to_the_end(typed_pipeline(checkpointer, place), "t")
    assert result == expected
    assert result["summary"] == "first chunk|ok|2|red|yes" and result["seen"][-1] == "read"
    assert [type(message) for message in result["messages"]] == [HumanMessage, AIMessage]


async def test_run_metadata_reaches_checkpoints_and_history_filters(checkpointer):
    reference = typed_pipeline(InMemorySaver())
    pipeline = typed_pipeline(checkpointer)
    for each in (reference, pipeline):
        await each.invoke({"extra": {}}, thread_id="t", config={"metadata": {"user": "bob"}, "configurable": {"tenant": 7}})
    halted = await pipeline.get_state("t")
    assert halted.metadata == (await reference.get_state("t")).metadata
    assert (halted.metadata["user"], halted.metadata["tenant"]) == ("bob", 7)
    for each in (reference, pipeline):
        await each.resume("t", "yes")

    async def found(each, history_filter):
        return [s.metadata["step"] async for s in each.get_state_history("t", history_filter=history_filter)]

    for history_filter in ({"user": "bob"}, {"user": "alice"}, {"source": "loop", "tenant": 7}):
        assert await found(pipeline, history_filter) == await found(reference, history_filter)
    assert len(await found(pipeline, {"user": "bob"})) == 3


async def test_only_declared_types_are_rebuilt_and_a_caller_may_declare_more(tmp_path):
    store = SQLiteDataStore(tmp_path / "store.db")

    def pipeline():
        return Pipeline(
            [
                FuncStep("produce", lambda state: {"extra": Opaque(value=3)}),
                InterruptStep("ask", "Answer?", resume_value_map="answer"),
                FuncStep("read", lambda state: {"summary": type(state["extra"]).__name__}),
            ],
            state_type=TypedState,
            checkpointer=store,
        )

    first = pipeline()
    await first.invoke({}, thread_id="t")
    assert (await first.resume("t", "x"))["summary"] == "dict"  # an undeclared class stays its stored data

    second = pipeline()
    second.checkpointer = second.checkpointer.with_allowlist([Opaque])
    await second.invoke({}, thread_id="u")
    assert (await second.resume("u", "x"))["summary"] == "Opaque"
    store.close()


async def test_history_snapshots_keep_their_interrupts_and_task_results_as_in_memory(checkpointer):
    async def history(pipeline):
        await run_to_the_end(pipeline, "t")
        return [
            (snapshot.metadata["step"], [(task.name, [item.value for item in task.interrupts], task.result)
                                         for task in snapshot.tasks])
            async for snapshot in pipeline.get_state_history("t")
        ]

    expected = await history(typed_pipeline(InMemorySaver()))
    assert ("ask", ["Answer?"], {"answer": "yes"}) in [task for _, tasks in expected for task in tasks]
    assert await history(typed_pipeline(checkpointer)) == expected


class Grade(BaseModel):
    """A model only a nested pipeline's state declares."""

    mark: int


class NestedState(TypedDict, total=False):
    grade: Grade
    answer: str
    summary: str


async def test_a_nested_pipeline_without_a_saver_gets_its_own_state_types_back(checkpointer):
    def pipeline(saver):
        nested = Pipeline(
            [
                FuncStep("grade", lambda state: {"grade": Grade(mark=3)}),
                InterruptStep("ask", "Answer?", resume_value_map="answer"),
                FuncStep("read", lambda state: {"summary": f"{type(state['grade']).__name__}:{state['answer']}"}),
            ],
            state_type=NestedState,
        )
        return Pipeline([subgraph(nested, output_state_map={"summary": "summary"})], state_type=TypedState,
                        checkpointer=saver)

    results = []
    for saver in (InMemorySaver(), checkpointer):
        each = pipeline(saver)
        assert "__interrupt__" in await each.invoke({}, thread_id="t")
        results.append(await each.resume("t", "yes"))
    assert results[1] == results[0] and results[0]["summary"] == "Grade:yes"
