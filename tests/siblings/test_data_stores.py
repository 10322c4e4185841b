"""The data stores of the data-store stand-in: records, filters, ordering, text and vector search."""

import asyncio
import subprocess
import sys
import textwrap
import threading

import pytest
from vorl_core.schema.chunk import Chunk

from vorl_datastore import (
    BaseDataStore,
    CapabilityNotRegisteredError,
    CapabilityType,
    DuplicateRecordError,
    InMemoryDataStore,
    InMemoryVectorDataStore,
    SQLiteDataStore,
)
from vorl_datastore.core.filters import QueryOptions
from vorl_datastore.core.filters import filter as F


@pytest.fixture(params=["memory", "sqlite"])
def store(request, tmp_path):
    made = InMemoryDataStore() if request.param == "memory" else SQLiteDataStore(tmp_path / "store.db")
    yield made.with_fulltext()
    made.close()


def chunk(record_id, content="text", **metadata):
    return Chunk(id=record_id, content=content, metadata=metadata)


PEOPLE = [
    chunk("a", "Ada wrote the first program", name="ada", age=36, active=True, team={"lead": "x"}),
    chunk("b", "Bob reads", name="bob", age=25.5, active=False, tags=["t"]),
    chunk("c", "Cy writes and writes", name="cy", age=36, note=None),
    chunk("d", b"\x00bytes", name="10", age="36"),
]


async def ids(store, **kwargs):
    return [found.id for found in await store.fulltext.retrieve(collection="people", **kwargs)]


async def test_records_round_trip_and_collections_are_separate(store):
    await store.fulltext.create(PEOPLE, collection="people")
    await store.fulltext.create([chunk("a", "other", where="ünïcode")])
    people = await store.fulltext.retrieve(collection="people")
    assert [(found.id, found.content, found.metadata) for found in people] == [
        (made.id, made.content, made.metadata) for made in PEOPLE
    ]
    [other] = await store.fulltext.retrieve()
    assert (other.content, other.metadata, other.score) == ("other", {"where": "ünïcode"}, None)
    assert (await store.get_size("people"), await store.get_size(), await store.get_size("none")) == (4, 1, 0)


@pytest.mark.parametrize(
    ("condition", "expected"),
    [
        (F.eq("name", "ada"), ["a"]),
        (F.eq("metadata.name", "ada"), ["a"]),
        (F.eq("age", 36), ["a", "c"]),  # "36" is text, not the number
        (F.eq("age", "36"), ["d"]),
        (F.eq("name", 10), []),
        (F.eq("active", True), ["a"]),
        (F.eq("active", 0), ["b"]),  # booleans compare as 1 and 0
        (F.eq("note", None), ["a", "b", "c", "d"]),  # null counts as absent
        (F.eq("active", None), ["c", "d"]),
        (F.eq("tags", None), ["a", "b", "c", "d"]),  # lists are not filterable values
        (F.eq("team.lead", "x"), ["a"]),
        (F.eq("metadata.team.lead", "x"), ["a"]),
        (F.eq("id", "b"), ["b"]),
        (F.eq("content", "Bob reads"), ["b"]),
        (F.lt("age", 36), ["b"]),
        (F.lt("age", 36.5), ["a", "b", "c"]),
        (F.lt("name", "bz"), ["a", "b", "d"]),  # text order: "10" < "ada" < "bob"
        (F.lt("id", "c"), ["a", "b"]),
        (F.in_("name", ["cy", "ada", "nobody"]), ["a", "c"]),
        (F.in_("age", [25.5, "36"]), ["b", "d"]),
        (F.in_("name", []), []),
        (F.and_(F.eq("age", 36), F.eq("name", "cy")), ["c"]),
        (F.or_(F.eq("name", "bob"), F.lt("age", 30), F.eq("id", "d")), ["b", "d"]),
        (F.and_(F.or_(F.eq("name", "ada"), F.eq("name", "cy")), F.eq("active", None)), ["c"]),
    ],
)
async def test_filters_select_the_same_records_in_every_store(store, condition, expected):
    await store.fulltext.create(PEOPLE, collection="people")
    assert await ids(store, filters=condition) == expected


@pytest.mark.parametrize(
    ("options", "expected"),
    [
        (QueryOptions(order_by="age"), ["b", "a", "c", "d"]),  # numbers before text, ties in creation order
        (QueryOptions(order_by="-age"), ["d", "a", "c", "b"]),
        (QueryOptions(order_by=["-age", "-name"]), ["d", "c", "a", "b"]),
        (QueryOptions(order_by="-active"), ["a", "b", "c", "d"]),  # absent values last in both directions
        (QueryOptions(order_by="-id", limit=2), ["d", "c"]),
        (QueryOptions(order_by="id", limit=2, offset=1), ["b", "c"]),
        (QueryOptions(limit=0), []),
        (QueryOptions(offset=3), ["d"]),
    ],
)
async def test_ordering_and_paging(store, options, expected):
    await store.fulltext.create(PEOPLE, collection="people")
    assert await ids(store, options=options) == expected


MANY = [
    chunk(f"r{n:03d}", kind="even" if n % 2 == 0 else "odd", rank=n % 37, group=n // 100, **({"gone": 1} if n % 50 else {}))
    for n in range(300)
]


@pytest.mark.parametrize(
    "filters, options",
    [
        (None, QueryOptions(order_by="-rank", limit=1)),
        (F.eq("kind", "odd"), QueryOptions(order_by="-rank", limit=5, offset=2)),  # ties on rank
        (F.eq("group", 2), QueryOptions(order_by="rank", limit=3)),  # matches lie outside the leading ranks
        (F.eq("group", 9), QueryOptions(order_by="-rank", limit=3)),  # matches nothing
        (F.eq("kind", "even"), QueryOptions(order_by=["-gone", "-rank"], limit=200)),  # some lack the field
        (F.eq("kind", "even"), QueryOptions(order_by="-gone", limit=5, offset=143)),  # the page ends among them
        (F.eq("kind", "even"), QueryOptions(order_by="gone", limit=5, offset=146)),  # the walk holds none of it
        (F.eq("gone", 1), QueryOptions(order_by="-gone", limit=400)),  # the sort field tested: none lacks it
        # the next page of a listing: a bound on the sort field below the last record seen, in a nested "and"
        (F.and_(F.and_(F.eq("group", 1), F.eq("kind", "odd")), F.lt("rank", 20)), QueryOptions(order_by="-rank", limit=6)),
        (F.and_(F.lt("rank", 3), F.eq("kind", "odd")), QueryOptions(order_by="-rank", limit=50)),
    ],
)
async def test_ordered_limited_queries_give_what_a_full_sort_gives(tmp_path, filters, options):
    stores = [InMemoryDataStore().with_fulltext(), SQLiteDataStore(tmp_path / "many.db").with_fulltext()]
    for each in stores:
        await each.fulltext.create(MANY, collection="many")
    memory, sqlite = [
        [found.id for found in await each.fulltext.retrieve(collection="many", filters=filters, options=options)]
        for each in stores
    ]
    assert sqlite == memory and len(memory) <= options.limit
    for each in stores:
        each.close()


INDEXED_QUERIES = [
    (F.and_(F.eq("group", 1), F.eq("kind", "odd")), QueryOptions(order_by="-rank", limit=4)),  # sort index
    (None, QueryOptions(order_by="-rank", limit=4)),  # the sort field's own index
    (F.in_("group", [0, 2]), QueryOptions(limit=500)),  # candidates by a field index
]


async def test_indexes_a_query_built_follow_later_writes_from_any_store_object(tmp_path):
    path = tmp_path / "indexed.db"
    reader, writer = SQLiteDataStore(path).with_fulltext(), SQLiteDataStore(path).with_fulltext()
    memory = InMemoryDataStore().with_fulltext()

    async def same_answers():
        for filters, options in INDEXED_QUERIES:
            expected = await memory.fulltext.retrieve(collection="many", filters=filters, options=options)
            found = await reader.fulltext.retrieve(collection="many", filters=filters, options=options)
            assert [f.id for f in found] == [e.id for e in expected]

    for each in (memory, writer):
        await each.fulltext.create(MANY[:200], collection="many")
    await same_answers()  # the reader's queries build the indexes
    changed = [chunk(f"r{n:03d}", kind="odd", rank=99, group=1) for n in range(0, 200, 7)]
    for each in (memory, writer):  # another store object on the file changes what the indexes hold
        await each.fulltext.create(MANY[200:], collection="many")
        await each.fulltext.create(changed, collection="many", on_conflict="replace")
        await each.fulltext.delete(collection="many", filters=F.eq("rank", 98))
        await each.fulltext.delete(collection="many", ids=["r001", "r003"])
    await same_answers()
    for each in (reader, writer, memory):
        each.close()


async def test_a_store_object_serves_successive_event_loops_and_close_ends_its_thread(tmp_path):
    store = SQLiteDataStore(tmp_path / "loops.db").with_fulltext()
    before = set(threading.enumerate())
    await store.fulltext.create([chunk("a")])
    await asyncio.to_thread(lambda: asyncio.run(store.fulltext.create([chunk("b")])))
    assert [found.id for found in await store.fulltext.retrieve()] == ["a", "b"]
    [worker] = [thread for thread in set(threading.enumerate()) - before if thread.name == "vorl-datastore-worker"]
    store.close()
    assert not worker.is_alive()


async def test_creating_a_stored_id_stores_nothing_of_the_batch(store):
    await store.fulltext.create([chunk("a", "first")])
    for batch in ([chunk("new"), chunk("a", "second")], [chunk("x"), chunk("x")]):
        with pytest.raises(DuplicateRecordError) as raised:
            await store.fulltext.create(batch)
        assert raised.value.collection == "default"
    assert [(found.id, found.content) for found in await store.fulltext.retrieve()] == [("a", "first")]


async def test_skip_keeps_and_replace_overwrites_in_place(store):
    await store.fulltext.create([chunk("a", "one", n=1), chunk("b", "two", n=2)])
    await store.fulltext.create([chunk("a", "skipped", n=9), chunk("c", "three", n=3)], on_conflict="skip")
    await store.fulltext.create([chunk("a", "replaced", n=5)], on_conflict="replace")
    found = await store.fulltext.retrieve()
    assert [(f.id, f.content, f.metadata) for f in found] == [
        ("a", "replaced", {"n": 5}),
        ("b", "two", {"n": 2}),
        ("c", "three", {"n": 3}),
    ]
    assert [f.id for f in await store.fulltext.retrieve(filters=F.eq("n", 1))] == []  # old fields are gone
    with pytest.raises(ValueError, match="on_conflict"):
        await store.fulltext.create([chunk("z")], on_conflict="merge")


async def test_delete_by_filter_ids_or_both(store):
    await store.fulltext.create(PEOPLE, collection="people")
    assert await store.fulltext.delete(collection="people", filters=F.eq("age", 36), ids=["c", "d", "zz"]) == 1
    assert await store.fulltext.delete(collection="people", ids=["a", "a"]) == 1
    assert await store.fulltext.delete(collection="people", filters=F.eq("name", "nobody")) == 0
    assert await ids(store) == ["b", "d"]
    assert await ids(store, filters=F.eq("age", 36)) == []
    with pytest.raises(ValueError, match="filters or ids"):
        await store.fulltext.delete(collection="people")


async def test_text_query_needs_every_word_and_ranks_by_occurrences(store):
    await store.fulltext.create(PEOPLE, collection="people")
    found = await store.fulltext.retrieve(collection="people", query="WRITES")
    assert [(f.id, f.score) for f in found] == [("c", 2.0)]
    found = await store.fulltext.retrieve(collection="people", query="the first", filters=F.eq("age", 36))
    assert [f.id for f in found] == ["a"]
    assert await ids(store, query="reads writes") == []
    assert await ids(store, query="a", options=QueryOptions(limit=1)) == []  # whole words only


@pytest.mark.parametrize(
    ("build", "error"),
    [
        (lambda: F.eq("k", [1]), TypeError),
        (lambda: F.eq("k", float("nan")), ValueError),
        (lambda: F.lt("k", None), TypeError),
        (lambda: F.in_("k", "ab"), TypeError),
        (lambda: F.and_(), ValueError),
        (lambda: F.or_(F.eq("k", 1), "k = 1"), TypeError),
        (lambda: F.eq("", 1), TypeError),
        (lambda: QueryOptions(limit=-1), ValueError),
        (lambda: QueryOptions(order_by=["-"]), ValueError),
    ],
)
def test_bad_filters_and_options_are_refused(build, error):
    with pytest.raises(error):
        build()


async def test_bad_records_are_refused(store):
    with pytest.raises(TypeError, match="JSON"):
        await store.fulltext.create([chunk("a", when=object())])
    with pytest.raises(TypeError, match="list of Chunk"):
        await store.fulltext.create(chunk("a"))
    assert await store.get_size() == 0


async def test_capabilities_are_registered_before_use():
    store = InMemoryDataStore()
    assert isinstance(store, BaseDataStore) and store.registered_capabilities == []
    with pytest.raises(CapabilityNotRegisteredError, match=r"with_fulltext\(\)"):
        store.fulltext
    assert store.with_fulltext() is store
    capability = store.fulltext
    store.with_fulltext()
    assert store.fulltext is capability and store.registered_capabilities == [CapabilityType.FULLTEXT]
    with pytest.raises(TypeError, match="invoke"):
        store.with_vector(lambda items: items)


class LetterEmbedder:
    """Embeds a text as its counts of the letters a, b and c; records each call."""

    def __init__(self):
        self.calls = []

    async def invoke(self, items):
        self.calls.append(list(items))
        return [[text.count("a"), text.count("b"), text.count("c")] for text in items]


async def test_vector_records_are_embedded_in_batches_and_ranked_by_cosine(store):
    embedder = LetterEmbedder()
    store.with_vector(embedder, batch_size=2)
    texts = {"aa": "x", "ab": "y", "bb": "x", "cc": "x", "abc": "y"}
    await store.vector.create([Chunk(id=t, content=t, metadata={"route": r}) for t, r in texts.items()])
    await store.fulltext.create([chunk("plain", "aaaa")])  # no vector: never a similarity hit
    assert embedder.calls == [["aa", "ab"], ["bb", "cc"], ["abc"]]

    hits = await store.vector.retrieve_by_vector([1, 0.2, 0], options=QueryOptions(limit=3))
    assert [hit.id for hit in hits] == ["aa", "ab", "abc"]
    assert hits[0].score == pytest.approx(1 / (1.04**0.5))
    routed = await store.vector.retrieve_by_vector([1, 1, 0], filters=F.in_("metadata.route", ["x"]))
    assert [hit.id for hit in routed] == ["aa", "bb", "cc"] and routed[2].score == 0.0
    by_text = await store.vector.retrieve("bbb", options=QueryOptions(limit=1))
    assert [hit.id for hit in by_text] == ["bb"] and embedder.calls[-1] == ["bbb"]
    everything = await store.vector.retrieve("", options=QueryOptions(order_by="-id"))
    assert [hit.id for hit in everything] == ["plain", "cc", "bb", "abc", "ab", "aa"]
    with pytest.raises(ValueError, match="dimensions"):
        await store.vector.retrieve_by_vector([1, 0])


async def test_vector_create_stores_nothing_when_embedding_fails(store):
    class Failing:
        async def invoke(self, items):
            return [[1.0]]  # one vector whatever the batch

    store.with_vector(Failing())
    with pytest.raises(ValueError, match="1 vectors for 2 items"):
        await store.vector.create([chunk("a"), chunk("b")])
    assert await store.get_size() == 0


async def test_sqlite_records_persist_and_operations_run_in_worker_threads(tmp_path, monkeypatch):
    path = tmp_path / "persist.db"
    store = SQLiteDataStore(path).with_fulltext()
    threads = []
    real_insert = type(store._backend()).insert
    monkeypatch.setattr(
        type(store._backend()),
        "insert",
        lambda self, *args: (threads.append(threading.current_thread()), real_insert(self, *args))[1],
    )
    await store.fulltext.create([chunk("a", "kept", n=1)], collection="c")
    assert threads and threads[0] is not threading.main_thread()
    store.close()

    script = textwrap.dedent(
        f"""
        import asyncio
        from vorl_core.schema.chunk import Chunk
        from vorl_datastore import SQLiteDataStore
        from vorl_datastore.core.filters import filter as F

        async def main():
            store = SQLiteDataStore({str(path)!r}).with_fulltext()
            [found] = await store.fulltext.retrieve(collection="c", filters=F.eq("n", 1))
            await store.fulltext.create([Chunk(id="b", content=found.content + " too")], collection="c")

        asyncio.run(main())
        """
    )
    subprocess.run([sys.executable, "-c", script], check=True)
    reopened = SQLiteDataStore(path).with_fulltext()
    assert [f.content for f in await reopened.fulltext.retrieve(collection="c")] == ["kept", "kept too"]
    reopened.close()


def test_sqlite_processes_racing_for_one_id_store_it_once(tmp_path):
    path = tmp_path / "race.db"
    SQLiteDataStore(path).close()
    script = textwrap.dedent(
        f"""
        import asyncio, sys
        from vorl_core.schema.chunk import Chunk
        from vorl_datastore import DuplicateRecordError, SQLiteDataStore

        async def main():
            store = SQLiteDataStore({str(path)!r}).with_fulltext()
            for n in range(40):
                try:
                    await store.fulltext.create([Chunk(id=f"id-{{n}}", content=sys.argv[1])])
                except DuplicateRecordError:
                    print("lost", n)

        asyncio.run(main())
        """
    )
    racers = [subprocess.Popen([sys.executable, "-c", script, name], stdout=subprocess.PIPE, text=True) for name in "xy"]
    lost = [line for racer in racers for line in racer.communicate()[0].splitlines()]
    assert all(racer.returncode == 0 for racer in racers)
    store = SQLiteDataStore(path).with_fulltext()
    assert len(lost) + 40 == 80 and asyncio.run(store.get_size()) == 40
    store.close()


async def test_legacy_vector_store_keeps_given_vectors():
    store = InMemoryVectorDataStore()
    new_ids = await store.add_embeddings(
        [("north", [0.0, 1.0]), (b"east", [1.0, 0.0]), ("north-east", [1.0, 1.0])],
        [{"sr_route": "n"}, {"sr_route": "e"}, {"sr_route": "n", "extra": {"k": 1}}],
    )
    assert len(set(new_ids)) == 3 and await store.get_size() == 3
    hits = await store.query_by_vector([0.1, 1.0], 2, 0.0, None)
    assert [hit.content for hit in hits] == ["north", "north-east"] and hits[0].score > hits[1].score
    assert [hit.content for hit in await store.query_by_vector([1.0, 0.0], 5, 0.9, None)] == [b"east"]
    assert [hit.content for hit in await store.query_by_vector([0.0, 1.0], 5, 0.0, {"extra.k": 1})] == ["north-east"]
    page = await store.query_by_field({"sr_route": "n"}, 1, from_=1)
    assert [hit.content for hit in page] == ["north-east"] and page[0].score is None
    assert await store.query_by_field({}, 10, from_=3) == []
    with pytest.raises(ValueError, match="2 embeddings but 1"):
        await store.add_embeddings([("a", [1.0]), ("b", [1.0])], [{}])
