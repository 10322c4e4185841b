"""A Pipeline subclass that replaces the `checkpointer` property runs, resumes and reads its threads on the saver
the property gives at that moment (a data store wrapped as the constructor wraps one), at the top level and nested
in another pipeline."""

import asyncio
from contextlib import asynccontextmanager

import pytest
from langgraph.checkpoint.base import BaseCheckpointSaver
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver

from vorl_datastore import InMemoryDataStore, SQLiteDataStore
from vorl_pipeline.exceptions import PipelineTypeError
from vorl_pipeline.pipeline.checkpoint.data_store_saver import DataStoreSaver
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import interrupt, subgraph

from support.reducer_trails import AddedState, MessageState, names, say


STATE_TYPES = pytest.mark.parametrize("state_type", [AddedState, MessageState], ids=["operator.add", "add_messages"])


def asking():
    return [say("a"), interrupt("q?", resume_value_map="answer", name="ask"), say("z")]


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


def switching():
    """A subclass whose property gives what the class's `current` holds when it is read."""

    class Switching(Pipeline):
        current = None

        @property
        def checkpointer(self):
            return type(self).current

        @checkpointer.setter
        def checkpointer(self, value):
            pass

    return Switching


@asynccontextmanager
async def opened(kind, path):
    """A new saver or data store of one kind, kept in the file `path` where it keeps a file."""
    if kind == "sqlite saver":
        async with AsyncSqliteSaver.from_conn_string(str(path)) as saver:
            yield saver
    elif kind == "memory saver":
        yield InMemorySaver()
    else:
        store = InMemoryDataStore() if kind == "memory data store" else SQLiteDataStore(path)
        yield store
        store.close()


BACKINGS = ["memory saver", "sqlite saver", "memory data store", "sqlite data store"]


@pytest.fixture(params=BACKINGS)
async def backing(request, tmp_path):
    """What the property gives: a LangGraph saver or a data store, each in memory and in SQLite."""
    async with opened(request.param, tmp_path / "one.db") as one:
        yield one


@pytest.fixture(params=BACKINGS)
async def two_backings(request, tmp_path):
    async with opened(request.param, tmp_path / "one.db") as one, opened(request.param, tmp_path / "two.db") as two:
        yield one, two


async def threads_in(backing):
    saver = backing if isinstance(backing, BaseCheckpointSaver) else DataStoreSaver(backing)
    return {listed.config["configurable"]["thread_id"] async for listed in saver.alist(None)}


@STATE_TYPES
async def test_a_top_level_run_keeps_its_thread_in_the_property_saver(state_type, backing):
    def build():
        return sharing(backing)(asking(), state_type=state_type)

    first = await build().invoke({"trail": []}, thread_id="t")
    assert "__interrupt__" in first and await threads_in(backing) == {"t"}
    assert (await build().get_state("t")).next == ("ask",)
    resumed = await build().resume("t", "A")  # another pipeline of the class finds the thread
    assert (names(resumed["trail"]), resumed["answer"]) == (["a", "z"], "A")


@pytest.mark.parametrize("asks", [True, False], ids=["nested asks", "nested asks nothing"])
@STATE_TYPES
async def test_a_nested_run_keeps_its_thread_in_the_property_saver(asks, state_type, backing):
    inner = sharing(backing)(asking()[:2] if asks else [say("a")], state_type=state_type, name="inner")
    outer = Pipeline([say("o"), subgraph(inner, name="sub"), say("z")], state_type=state_type,
                     checkpointer=InMemorySaver())
    result = await outer.invoke({"trail": []}, thread_id="t")
    if asks:
        result = await outer.resume("t", "A")
    assert names(result["trail"]) == ["o", "a", "z"]
    assert await threads_in(backing) == {"t:sub"}


async def trail_now(pipeline, thread):
    return names((await pipeline.get_state(thread)).values["trail"])


async def latest_in_history(pipeline, thread):
    return names([snapshot async for snapshot in pipeline.get_state_history(thread)][0].values["trail"])


async def updated(pipeline, thread):
    await pipeline.update_state(thread, {"trail": ["u"]})
    return await trail_now(pipeline, thread)


async def forked(pipeline, thread):
    latest = (await pipeline.get_state(thread)).config["configurable"]["checkpoint_id"]
    await pipeline.afork_from(thread, latest, {"trail": ["f"]})
    return await trail_now(pipeline, thread)


async def resumed(pipeline, thread):
    return names((await pipeline.resume(thread, "A"))["trail"])


async def invoked_again(pipeline, thread):
    return names((await pipeline.invoke(None, thread_id=thread))["trail"])


# (operation on the thread, the trail it finds or leaves in the first saver's thread)
OPERATIONS = {
    "get_state": (trail_now, ["one", "a"]),
    "get_state_history": (latest_in_history, ["one", "a"]),
    "update_state": (updated, ["one", "a", "u"]),
    "afork_from": (forked, ["one", "a", "f"]),
    "resume": (resumed, ["one", "a", "z"]),
    "invoke": (invoked_again, ["one", "a"]),  # asked again
}


@pytest.mark.parametrize("operation", OPERATIONS, ids=list(OPERATIONS))
@STATE_TYPES
async def test_each_use_takes_the_saver_the_property_gives_then(operation, state_type, two_backings):
    one, two = two_backings
    Switching = switching()
    pipeline = Switching(asking(), state_type=state_type)
    for backing, word in ((one, "one"), (two, "two")):
        Switching.current = backing
        await pipeline.invoke({"trail": [word]}, thread_id="t")
    assert (await threads_in(one), await threads_in(two)) == ({"t"}, {"t"})

    Switching.current = one  # back to the first: the second run's saver is left alone
    act, expected = OPERATIONS[operation]
    assert await act(pipeline, "t") == expected
    Switching.current = two
    assert await trail_now(pipeline, "t") == ["two", "a"]
    assert (await pipeline.get_state("t")).next == ("ask",)


# (whether the nested pipeline asks, whether the property gives a saver in the first run): one that gives none runs
# the steps directly, without a graph, or, when it asks, keeps its checkpoints in the parent's saver, until it
# gives one
NESTINGS = pytest.mark.parametrize(
    "asks, first", [(True, "a saver"), (False, "a saver"), (False, "none"), (True, "none")],
    ids=["nested asks", "nested asks nothing", "direct run, then a saver", "asks in the parent's saver, then a saver"])


@NESTINGS
@STATE_TYPES
async def test_a_nested_run_follows_the_property_saver(asks, first, state_type, two_backings):
    one, two = two_backings
    Inner = switching()
    inner = Inner(asking()[:2] if asks else [say("a")], state_type=state_type, name="inner")
    outer = Pipeline([say("o"), subgraph(inner, name="sub"), say("z")], state_type=state_type,
                     checkpointer=InMemorySaver())
    for thread, backing in (("x", one if first == "a saver" else None), ("y", two)):
        Inner.current = backing
        result = await outer.invoke({"trail": []}, thread_id=thread)
        if asks:
            result = await outer.resume(thread, "A")
        assert names(result["trail"]) == ["o", "a", "z"]
    assert await threads_in(one) == ({"x:sub"} if first == "a saver" else set())
    assert await threads_in(two) == {"y:sub"}


@pytest.mark.parametrize("use", [
    lambda pipeline: pipeline.invoke({"trail": []}, thread_id="t"),
    lambda pipeline: pipeline.get_state("t"),
], ids=["invoke", "get_state"])
async def test_a_property_giving_neither_saver_nor_data_store_is_refused_naming_it(use):
    pipeline = sharing("memory")(asking(), state_type=AddedState)
    with pytest.raises(PipelineTypeError, match="checkpointer must be a LangGraph checkpoint saver, a data store or "
                                                "None, not 'memory'"):
        await use(pipeline)


@pytest.mark.parametrize("kind", ["memory data store", "sqlite data store"])
def test_a_synchronous_fork_reaches_a_property_data_store(kind, tmp_path):
    store = InMemoryDataStore() if kind == "memory data store" else SQLiteDataStore(tmp_path / "store.db")
    pipeline = sharing(store)(asking(), state_type=AddedState)
    asyncio.run(pipeline.invoke({"trail": []}, thread_id="t"))
    latest = asyncio.run(pipeline.get_state("t")).config["configurable"]["checkpoint_id"]
    pipeline.fork_from("t", latest, {"trail": ["f"]})  # no loop runs here: the store is reached on one of its own
    assert names(asyncio.run(pipeline.get_state("t")).values["trail"]) == ["a", "f"]
    store.close()
