"""Checkpoint metadata through a data-store checkpointer reads back, and filters, as LangGraph's savers do."""

from typing import TypedDict

import pytest
from langgraph.checkpoint.base import empty_checkpoint
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver

from checkpoint_support import FuncStep

from vorl_pipeline.pipeline.checkpoint import DataStoreSaver
from vorl_pipeline.pipeline.pipeline import Pipeline


class State(TypedDict, total=False):
    x: int


def two_steps(checkpointer):
    return Pipeline(
        [FuncStep("a", lambda state: {"x": state["x"] + 1}), FuncStep("b", lambda state: {"x": state["x"] * 2})],
        state_type=State,
        checkpointer=checkpointer,
    )


async def runs(pipeline, config, times=1):
    for _ in range(times):
        assert await pipeline.invoke({"x": 1}, config=config) == {"x": 4}


async def history(pipeline, **kwargs):
    return [snapshot.metadata async for snapshot in pipeline.get_state_history("t", **kwargs)]


@pytest.mark.parametrize(
    "value",
    [float("nan"), float("inf"), float("-inf"), 2**63, 2**64 - 1, "\ud800"],
    ids=["nan", "inf", "-inf", "2**63", "2**64-1", "lone surrogate"],
)
async def test_metadata_values_beyond_the_record_encoding_are_kept(store, value):
    config = {"configurable": {"thread_id": "t", "x": value}, "metadata": {"m": value}}
    ours, reference = two_steps(DataStoreSaver(store)), two_steps(InMemorySaver())
    for pipeline in (ours, reference):
        await runs(pipeline, config)

    # repr: NaN is equal to nothing, its text is
    assert repr((await ours.get_state("t")).metadata) == repr((await reference.get_state("t")).metadata)
    assert repr(await history(ours)) == repr(await history(reference))
    filters = [{"m": value}, {"x": value, "step": 1}]
    if isinstance(value, int):
        filters.append({"m": float(value)})  # equal in Python
    for history_filter in filters:
        assert repr(await history(ours, history_filter=history_filter)) == repr(
            await history(reference, history_filter=history_filter)
        )


@pytest.mark.parametrize("key", ["record_type", "created_at", "parent_checkpoint_id", "id", "content"])
async def test_a_history_filter_on_a_record_field_name_matches_user_metadata(store, tmp_path, key):
    config = {"configurable": {"thread_id": "t"}, "metadata": {key: "x"}}
    ours = two_steps(DataStoreSaver(store))
    await runs(ours, config, times=3)
    async with AsyncSqliteSaver.from_conn_string(str(tmp_path / "reference.db")) as saver:
        reference = two_steps(saver)
        await runs(reference, config, times=3)
        expected = await history(reference, history_filter={key: "x"})
    assert expected and await history(ours, history_filter={key: "x"}) == expected


def checkpoint(number):
    made = empty_checkpoint()
    made["id"] = f"cp-{number}"
    return made


# Keys a run's metadata cannot carry (LangGraph keeps them out), or that read as a field path.
@pytest.mark.parametrize("key", ["thread_id", "checkpoint_ns", "checkpoint_id", "metadata.record_type", "metadata.step"])
async def test_a_listing_filter_key_never_addresses_the_records_own_fields(store, key):
    listed = []
    for saver in (DataStoreSaver(store), InMemorySaver()):
        for number in range(3):
            metadata = {key: "x", "step": number}
            await saver.aput({"configurable": {"thread_id": "t", "checkpoint_ns": ""}}, checkpoint(number), metadata, {})
        listed.append([item.metadata async for item in saver.alist(None, filter={key: "x"})])
    ours, reference = listed
    assert len(reference) == 3 and ours == reference
