"""DataStoreSaver driven through LangGraph's checkpoint-saver API over real data stores."""

import asyncio
import importlib
import json
import uuid

import pytest
from langgraph.checkpoint.base import ERROR, INTERRUPT, BaseCheckpointSaver, empty_checkpoint
from langgraph.checkpoint.serde.jsonplus import JsonPlusSerializer
from pydantic import BaseModel

from checkpoint_support import PlainDataStore, use_plain_store_library

from vorl_datastore import CapabilityType, InMemoryDataStore, SQLiteDataStore
from vorl_datastore.core.filters import filter as F
from vorl_core.schema.chunk import Chunk

from vorl_pipeline.exceptions import BasePipelineError, PipelineTypeError, PipelineValueError
from vorl_pipeline.pipeline import checkpoint as checkpoint_package
from vorl_pipeline.pipeline.checkpoint import CheckpointIdMismatchError, CheckpointSaverError, DataStoreSaver


@pytest.fixture(params=["memory", "sqlite", "plain"])
def store(request, tmp_path, monkeypatch):
    if request.param == "plain":
        use_plain_store_library(monkeypatch)
        made = PlainDataStore()
    else:
        made = InMemoryDataStore() if request.param == "memory" else SQLiteDataStore(tmp_path / "checkpoints.db")
    yield made
    made.close()


@pytest.fixture
def store_with_extras(store):
    if isinstance(store, PlainDataStore):
        pytest.skip("needs a store with ordered queries and atomic creates")
    return store


@pytest.fixture
def saver(store):
    return DataStoreSaver(store)


def config(thread="t", ns="", checkpoint_id=None):
    configurable = {"thread_id": thread, "checkpoint_ns": ns}
    if checkpoint_id is not None:
        configurable["checkpoint_id"] = checkpoint_id
    return {"configurable": configurable}


def checkpoint(number, **values):
    made = empty_checkpoint()
    made["id"] = f"cp-{number:05d}"
    made["channel_values"] = values
    return made


async def put_chain(saver, count, thread="t", ns="", **metadata):
    """`count` checkpoints of one thread, each following the previous one."""
    parent = None
    for number in range(count):
        written = await saver.aput(
            config(thread, ns, parent), checkpoint(number, n=number), {"step": number, **metadata}, {}
        )
        parent = written["configurable"]["checkpoint_id"]
    return parent


class CountingStore(InMemoryDataStore):
    def __init__(self):
        super().__init__()
        self.registrations = 0

    def with_fulltext(self):
        self.registrations += 1
        return super().with_fulltext()


def test_package_exports_the_saver_and_its_coded_errors():
    assert checkpoint_package.__all__ == ["CheckpointIdMismatchError", "CheckpointSaverError", "DataStoreSaver"]
    assert issubclass(DataStoreSaver, BaseCheckpointSaver)
    assert issubclass(CheckpointIdMismatchError, CheckpointSaverError)
    assert issubclass(CheckpointSaverError, BasePipelineError) and not issubclass(CheckpointSaverError, ValueError)
    assert (CheckpointSaverError.code, CheckpointIdMismatchError.code) == (
        "VORL-PIPE-CHECKPOINT-SAVER",
        "VORL-PIPE-CHECKPOINT-ID-MISMATCH",
    )
    assert str(CheckpointSaverError()).startswith("Checkpoint datastore operation failed.")


def test_construction_registers_the_full_text_capability_once():
    store = CountingStore()
    saver = DataStoreSaver(store)
    assert (store.registrations, saver.namespace, saver.data_store) == (1, "pipeline-checkpoints", store)
    assert saver.fulltext_capability is store.fulltext
    assert CapabilityType.FULLTEXT in store.registered_capabilities
    DataStoreSaver(store, "mine")
    assert store.registrations == 1
    assert [spec.id for spec in saver.config_specs] == ["thread_id", "checkpoint_ns", "checkpoint_id"]
    assert all(spec.default == "" and spec.is_shared and spec.annotation is str for spec in saver.config_specs)


def test_store_without_full_text_is_refused_with_its_error_as_cause():
    class NoText(InMemoryDataStore):
        @property
        def fulltext(self):
            raise LookupError("no full-text search here")

    with pytest.raises(PipelineValueError, match="^Datastore does not support full-text search.") as raised:
        DataStoreSaver(NoText())
    assert isinstance(raised.value.__cause__, LookupError)


@pytest.mark.parametrize(
    ("run_config", "expected"),
    [
        ({"configurable": {"thread_id": "t1"}}, ("t1", "", "None")),
        ({"configurable": {"thread_id": "t1", "checkpoint_ns": "sub", "checkpoint_id": "c9"}}, ("t1", "sub", "c9")),
        ({"configurable": {"thread_id": 7, "checkpoint_ns": None}}, ("7", "", "None")),
    ],
)
def test_config_values(saver, run_config, expected):
    assert saver._get_config_values(run_config) == expected


@pytest.mark.parametrize("run_config", [{}, {"configurable": None}, {"configurable": {"thread_id": ""}}])
async def test_a_config_without_thread_id_is_a_coded_error(saver, run_config):
    with pytest.raises(PipelineValueError, match="^Missing thread_id in the configurable config."):
        await saver.aget_tuple(run_config)
    with pytest.raises(PipelineValueError, match="^Missing thread_id"):
        await saver.aput(run_config, checkpoint(1), {}, {})
    with pytest.raises(PipelineValueError, match="^Missing thread_id or checkpoint_id."):
        await saver.aput_writes(run_config, [("x", 1)], "task")


@pytest.mark.parametrize(("class_name", "key"), [("ElasticStore", "metadata.k"), ("MyOpenSearchDB", "metadata.k"), ("InMemoryDataStore", "k")])
def test_filter_keys_are_prefixed_for_document_stores(class_name, key):
    store = type(class_name, (InMemoryDataStore,), {})()
    assert DataStoreSaver(store)._prefix("k") == key


async def test_checkpoint_records_and_round_trip(saver, store):
    parent = await saver.aput(config(), checkpoint(1, x=1), {"source": "input", "step": -1}, {})
    metadata = {"step": 0, "parents": {"": "p"}, "flag": True, "thread_id": "other", "note": None, "ratio": 0.5}
    written = await saver.aput(config(checkpoint_id="cp-00001"), checkpoint(2, x=[1, "ü"]), metadata, {"x": 2})
    assert parent == {"configurable": {"thread_id": "t", "checkpoint_ns": "", "checkpoint_id": "cp-00001"}}
    assert written["configurable"]["checkpoint_id"] == "cp-00002"

    [record] = await store.fulltext.retrieve(collection="pipeline-checkpoints", filters=F.eq("checkpoint_id", "cp-00002"))
    assert list(record.metadata) == [
        "thread_id", "checkpoint_ns", "checkpoint_id", "record_type", "created_at", "step", "flag", "ratio",
        "parent_checkpoint_id",
    ]
    assert record.metadata["thread_id"] == "t" and record.metadata["parent_checkpoint_id"] == "cp-00001"
    content = json.loads(record.content)
    assert list(content) == ["checkpoint", "metadata"] and all(len(pair) == 2 for pair in content.values())
    assert record.content.isascii()

    found = await saver.aget_tuple(config())
    assert found.checkpoint["channel_values"] == {"x": [1, "ü"]} and found.metadata == metadata
    assert found.config == written and found.pending_writes == []
    assert found.parent_config == {"configurable": {"thread_id": "t", "checkpoint_ns": "", "checkpoint_id": "cp-00001"}}
    first = await saver.aget_tuple(config(checkpoint_id="cp-00001"))
    assert first.checkpoint["channel_values"] == {"x": 1} and first.parent_config is None
    assert await saver.aget_tuple(config(checkpoint_id="cp-missing")) is None
    assert await saver.aget_tuple(config(ns="sub")) is None
    assert await saver.aget_tuple(config(thread="nobody")) is None


async def test_writing_a_stored_checkpoint_id_is_refused_and_changes_nothing(saver):
    await saver.aput(config(), checkpoint(1, x="first"), {}, {})
    with pytest.raises(CheckpointIdMismatchError, match="^Checkpoint cp-00001 already exists. Use a new"):
        await saver.aput(config(), checkpoint(1, x="second"), {}, {})
    assert (await saver.aget_tuple(config())).checkpoint["channel_values"] == {"x": "first"}
    await saver.aput(config(ns="sub"), checkpoint(1, x="sub"), {}, {})  # another namespace: no collision
    assert (await saver.aget_tuple(config(ns="sub"))).checkpoint["channel_values"] == {"x": "sub"}


async def test_concurrent_writers_of_one_checkpoint_id_store_it_once(saver):
    results = await asyncio.gather(
        *(saver.aput(config(), checkpoint(1, x=n), {}, {}) for n in range(5)), return_exceptions=True
    )
    assert sum(isinstance(result, CheckpointIdMismatchError) for result in results) == 4
    assert len([item async for item in saver.alist(config())]) == 1


async def test_pending_writes_keep_langgraph_order_and_idempotence(saver):
    await saver.aput(config(), checkpoint(1), {}, {})
    at = config(checkpoint_id="cp-00001")
    await saver.aput_writes(at, [("b", 1), ("a", 2)], "task-2", "~path-b")
    await saver.aput_writes(at, [("b", "again"), ("a", "again")], "task-2", "~path-b")  # regular: written once
    await saver.aput_writes(at, [("c", 3)], "task-1", "~path-b")
    await saver.aput_writes(at, [("z", 0)], "task-9", "~path-a")
    await saver.aput_writes(at, [(ERROR, "boom")], "task-1", "~path-b")
    await saver.aput_writes(at, [(ERROR, "boom again")], "task-1", "~path-b")  # special: replaced
    await saver.aput_writes(at, [], "task-1")
    await saver.aput_writes({}, [], "task-1")  # nothing to store: no config needed

    writes = (await saver.aget_tuple(config())).pending_writes
    assert writes == [
        ("task-9", "z", 0),
        ("task-1", ERROR, "boom again"),
        ("task-1", "c", 3),
        ("task-2", "b", 1),
        ("task-2", "a", 2),
    ]
    await saver.aput(config(checkpoint_id="cp-00001"), checkpoint(2), {}, {})
    assert (await saver.aget_tuple(config())).pending_writes == []  # writes belong to their checkpoint
    with pytest.raises(ValueError, match="pair"):
        await saver.aput_writes(at, [("x", 1, 2)], "task-3")


async def test_listed_checkpoints_carry_their_pending_writes_read_once_per_page(saver, monkeypatch):
    await put_chain(saver, 3)
    await put_chain(saver, 2, thread="other")  # the same checkpoint ids in another thread
    await saver.aput_writes(config(checkpoint_id="cp-00001"), [("a", 1), ("b", 2)], "task")
    await saver.aput_writes(config(checkpoint_id="cp-00002"), [(INTERRUPT, "q?")], "ask")
    await saver.aput_writes(config("other", checkpoint_id="cp-00001"), [("c", 3)], "task")
    calls = []
    real_retrieve = saver.fulltext_capability.retrieve

    async def retrieve(**kwargs):
        calls.append(kwargs)
        return await real_retrieve(**kwargs)

    monkeypatch.setattr(saver.fulltext_capability, "retrieve", retrieve)
    listed = {
        (item.config["configurable"]["thread_id"], item.checkpoint["id"]): item.pending_writes
        async for item in saver.alist(None)
    }
    assert listed == {
        ("t", "cp-00002"): [("ask", INTERRUPT, "q?")],
        ("t", "cp-00001"): [("task", "a", 1), ("task", "b", 2)],
        ("t", "cp-00000"): [],
        ("other", "cp-00001"): [("task", "c", 3)],
        ("other", "cp-00000"): [],
    }
    assert len(calls) == 2  # the page, then the writes of its checkpoints
    for at in (config(), config("other")):
        assert [item.pending_writes async for item in saver.alist(at)] == [
            (await saver.aget_tuple(config(at["configurable"]["thread_id"], checkpoint_id=item.checkpoint["id"]))).pending_writes
            async for item in saver.alist(at)
        ]


async def test_many_pending_writes_are_all_read(saver):
    await saver.aput(config(), checkpoint(1), {}, {})
    await saver.aput_writes(config(checkpoint_id="cp-00001"), [(f"ch{n}", n) for n in range(1203)], "task")
    writes = (await saver.aget_tuple(config())).pending_writes
    assert [value for _, _, value in writes] == list(range(1203))


async def test_latest_checkpoint_and_listing_see_past_500(store_with_extras, saver):
    newest = await put_chain(saver, 620)
    await put_chain(saver, 3, thread="other")
    assert newest == "cp-00619"
    assert (await saver.aget_tuple(config())).checkpoint["id"] == newest
    listed = [item.checkpoint["id"] async for item in saver.alist(config())]
    assert listed == [f"cp-{n:05d}" for n in range(619, -1, -1)]
    assert [item.pending_writes async for item in saver.alist(config(), limit=2)] == [[], []]
    everything = [item.config["configurable"]["thread_id"] async for item in saver.alist(None)]
    assert len(everything) == 623 and everything.count("other") == 3  # no thread id: every thread


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({"limit": 3}, [9, 8, 7]),
        ({"before": config(checkpoint_id="cp-00004")}, [3, 2, 1, 0]),
        ({"before": config(), "limit": 1}, [9]),
        ({"before": config(checkpoint_id="cp-00004"), "limit": 2}, [3, 2]),
        ({"filter": {"step": 5}}, [5]),
        ({"filter": {"even": True}, "limit": 2}, [8, 6]),
        ({"filter": {"tags": ["t", 0]}}, [0]),  # non-scalar values are compared after decoding
        ({"filter": {"missing": None}}, list(range(9, -1, -1))),
        ({"filter": {"step": 5, "even": True}}, []),
        ({"limit": 0}, []),
    ],
)
async def test_listing_honours_limit_before_and_filter(saver, kwargs, expected):
    parent = None
    for number in range(10):
        metadata = {"step": number, "even": number % 2 == 0, "tags": ["t", number]}
        parent = (await saver.aput(config(checkpoint_id=parent), checkpoint(number), metadata, {}))["configurable"][
            "checkpoint_id"
        ]
    listed = [item.metadata["step"] async for item in saver.alist(config(), **kwargs)]
    assert listed == expected


async def test_listing_a_thread_reads_one_namespace(saver):
    await put_chain(saver, 2)
    await put_chain(saver, 3, ns="child")
    assert len([item async for item in saver.alist(config())]) == 2
    assert len([item async for item in saver.alist({"configurable": {"thread_id": "t"}})]) == 2
    assert len([item async for item in saver.alist(config(ns="child"))]) == 3
    assert len([item async for item in saver.alist({"configurable": {}})]) == 5


async def test_deleting_a_thread_removes_all_its_records_only(saver, store):
    await put_chain(saver, 3)
    await put_chain(saver, 2, ns="child")
    await saver.aput_writes(config(checkpoint_id="cp-00002"), [("x", 1)], "task")
    await put_chain(saver, 2, thread="keep")
    await saver.adelete_thread("t")
    await saver.adelete_thread("never-seen")
    assert await saver.aget_tuple(config()) is None and await saver.aget_tuple(config(ns="child")) is None
    remaining = await store.fulltext.retrieve(collection="pipeline-checkpoints")
    assert {record.metadata["thread_id"] for record in remaining} == {"keep"} and len(remaining) == 2


class FailingCapability:
    """Stands for a store whose every call fails, or hangs until cancelled."""

    def __init__(self, hang=False):
        self.hang = hang

    async def _fail(self, **kwargs):
        if self.hang:
            await asyncio.Event().wait()
        raise ConnectionError("store unreachable")

    create = retrieve = delete = _fail


OPERATIONS = {
    "aput": (lambda s: s.aput(config(), checkpoint(1), {}, {}), "Failed to create checkpoint."),
    "aput_writes": (lambda s: s.aput_writes(config(checkpoint_id="c"), [("x", 1)], "task"), "Failed to create writes."),
    "aget_tuple": (lambda s: s.aget_tuple(config()), "Failed to retrieve checkpoint."),
    "alist": (lambda s: anext(s.alist(config())), "Failed to list checkpoints."),
    "adelete_thread": (lambda s: s.adelete_thread("t"), "Failed to delete thread."),
}


@pytest.mark.parametrize("operation", OPERATIONS)
async def test_store_failures_are_wrapped_and_cancellation_is_not(saver, store, operation):
    call, message = OPERATIONS[operation]
    if operation == "aput" and isinstance(store, PlainDataStore):  # looks for a stored checkpoint first
        message = "Datastore connection failed during collision check."
    saver.fulltext_capability = FailingCapability()
    with pytest.raises(CheckpointSaverError, match=f"^{message} Check the datastore connection and retry.") as raised:
        await call(saver)
    assert isinstance(raised.value.__cause__, ConnectionError)

    saver.fulltext_capability = FailingCapability(hang=True)
    task = asyncio.ensure_future(call(saver))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_failing_writes_query_is_wrapped(saver, monkeypatch):
    await saver.aput(config(), checkpoint(1), {}, {})
    real_retrieve = saver.fulltext_capability.retrieve

    async def retrieve(**kwargs):
        if "'write'" in repr(kwargs["filters"]):
            raise ConnectionError("writes unreachable")
        return await real_retrieve(**kwargs)

    monkeypatch.setattr(saver.fulltext_capability, "retrieve", retrieve)
    with pytest.raises(CheckpointSaverError, match="^Failed to retrieve writes.") as raised:
        await saver.aget_tuple(config())
    assert isinstance(raised.value.__cause__, ConnectionError)


class Secret(BaseModel):
    token: str


async def test_stored_records_decode_to_safe_and_family_types_unless_the_caller_allows_more(store):
    values = {"secret": Secret(token="t"), "when": uuid.UUID(int=1), "chunk": Chunk(id="c", content="text")}
    await DataStoreSaver(store).aput(config(), checkpoint(1, **values), {}, {})
    decoded = (await DataStoreSaver(store).aget_tuple(config())).checkpoint["channel_values"]
    assert decoded["secret"] == {"token": "t"}  # not rebuilt: the class is not on the allow-list
    assert decoded["when"] == uuid.UUID(int=1) and decoded["chunk"] == Chunk(id="c", content="text")
    trusting = DataStoreSaver(store, serde=JsonPlusSerializer(allowed_msgpack_modules=[Secret]))
    assert (await trusting.aget_tuple(config())).checkpoint["channel_values"]["secret"] == Secret(token="t")
    widened = DataStoreSaver(store).with_allowlist([(Secret.__module__, "Secret")])
    assert (await widened.aget_tuple(config())).checkpoint["channel_values"]["secret"] == Secret(token="t")


def test_the_default_allow_list_names_classes_that_exist(saver):
    allowed = saver.serde._allowed_msgpack_modules
    assert (Chunk.__module__, "Chunk") in allowed
    for module, name in allowed:
        assert isinstance(getattr(importlib.import_module(module), name), type), (module, name)


CORRUPTIONS = {
    "not json": lambda content: "{not json",
    "missing pair": lambda content: "{}",
    "bad hex": lambda content: json.dumps({key: [pair[0], "zz"] for key, pair in json.loads(content).items()}),
    "unknown type": lambda content: json.dumps({key: ["no-such-type", pair[1]] for key, pair in json.loads(content).items()}),
}


@pytest.mark.parametrize("how", CORRUPTIONS)
@pytest.mark.parametrize("kind", ["checkpoint", "write"])
async def test_a_corrupted_record_is_a_coded_error_naming_it(store_with_extras, saver, kind, how):
    await put_chain(saver, 2)
    await saver.aput_writes(config(checkpoint_id="cp-00001"), [("x", 1)], "task")
    [record] = await store_with_extras.fulltext.retrieve(
        collection="pipeline-checkpoints", filters=F.and_(F.eq("record_type", kind), F.eq("checkpoint_id", "cp-00001"))
    )
    broken = Chunk(id=record.id, content=CORRUPTIONS[how](record.content), metadata=record.metadata)
    await store_with_extras.fulltext.create([broken], collection="pipeline-checkpoints", on_conflict="replace")

    with pytest.raises(CheckpointSaverError, match=f" record {record.id} of thread t at checkpoint cp-00001 ") as raised:
        await saver.aget_tuple(config())
    assert raised.value.__cause__ is not None
    if kind == "checkpoint":
        with pytest.raises(CheckpointSaverError, match=record.id):
            [item async for item in saver.alist(config())]


async def test_listing_checks_its_arguments_when_iterated(saver):
    await put_chain(saver, 3)
    listing = saver.alist(config(), before=42)  # refused on iteration, as LangGraph's savers do
    with pytest.raises(AttributeError):
        await anext(listing)
    with pytest.raises(PipelineTypeError, match="^limit must be an integer or None"):
        await anext(saver.alist(config(), limit="3"))
    assert len([item async for item in saver.alist(config(), limit=2**63)]) == 3


async def test_a_latest_read_and_a_filtered_listing_query_the_store_a_bounded_number_of_times(saver, monkeypatch):
    await put_chain(saver, 30, kind="plain")
    await saver.aput(config(checkpoint_id="cp-00029"), checkpoint(30), {"kind": "rare"}, {})
    calls = []
    real_retrieve = saver.fulltext_capability.retrieve

    async def retrieve(**kwargs):
        calls.append(kwargs.get("options"))
        return await real_retrieve(**kwargs)

    monkeypatch.setattr(saver.fulltext_capability, "retrieve", retrieve)
    assert (await saver.aget_tuple(config())).checkpoint["id"] == "cp-00030"
    assert len(calls) == 2  # the checkpoint, then its writes
    assert calls[0].limit == (1 if "order_by" in type(calls[0]).model_fields else DataStoreSaver._MAX_HISTORY_FETCH)
    calls.clear()
    found = [item async for item in saver.alist(config(), filter={"kind": "plain", "tags": None}, limit=1)]
    assert [item.checkpoint["id"] for item in found] == ["cp-00029"] and len(calls) == 2  # the page, its writes
    assert calls[0].limit == DataStoreSaver._MAX_HISTORY_FETCH


async def test_interrupt_writes_replace_rather_than_add(saver):
    await saver.aput(config(), checkpoint(1), {}, {})
    at = config(checkpoint_id="cp-00001")
    for value in ("first", "second"):
        await saver.aput_writes(at, [(INTERRUPT, value)], "task")
    assert (await saver.aget_tuple(config())).pending_writes == [("task", INTERRUPT, "second")]
