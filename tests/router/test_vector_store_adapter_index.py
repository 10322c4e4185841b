"""VectorStoreAdapterIndex: records in a vector data store, paging, the route cache, content kinds,
queries, and a route layer of the semantic_router library over it."""

import asyncio
import base64
import logging

import numpy as np
import pytest
from semantic_router import Route
from semantic_router.routers import SemanticRouter
from vorl_core.schema.chunk import Chunk
from vorl_datastore.vector_data_store import BaseVectorDataStore, InMemoryVectorDataStore

from aurelio_fakes import KeywordEncoder, vector_of
from vorl_pipeline.exceptions import PipelineNotImplementedError, PipelineValueError
from vorl_pipeline.router.aurelio_semantic_router.index import VectorStoreAdapterIndex
from vorl_pipeline.router.aurelio_semantic_router.index import vector_store_adapter_index as index_module
from vorl_pipeline.router.backend.aurelio.index import DataStoreAdapterIndex
from vorl_pipeline.router.schema import ContentType

LOGGER = "vorl_pipeline.router.aurelio_semantic_router.index.vector_store_adapter_index"


def record(route, utterance, score=None, index=0):
    return Chunk(id=f"r{index}", content=utterance, metadata={"sr_route": route, "sr_utterance": utterance}, score=score)


class PagedStore(BaseVectorDataStore):
    """A store of fixed records that logs every call; it can ignore `from_`, or answer canned hits."""

    def __init__(self, records=(), ignore_offset=False, hits=(), failure=None):
        self.records = list(records)
        self.ignore_offset = ignore_offset
        self.hits = list(hits)
        self.failure = failure
        self.calls = []

    async def get_size(self):
        self.calls.append(("get_size",))
        return len(self.records)

    async def query_by_vector(self, *args):
        self.calls.append(("query_by_vector", *args))
        return self.hits

    async def query_by_field(self, retrieval_params, limit=None, from_=0):
        self.calls.append(("query_by_field", retrieval_params, limit, from_))
        if len(self.offsets()) > 10:
            raise AssertionError("the index kept paging")
        start = 0 if self.ignore_offset else from_
        return self.records[start:start + limit]

    async def add_embeddings(self, embeddings, metadatas=None):
        self.calls.append(("add_embeddings", embeddings, metadatas))
        if self.failure is not None:
            raise self.failure
        return []

    def offsets(self):
        return [call[3] for call in self.calls if call[0] == "query_by_field"]


def many(count):
    return [record(f"route{n % 3}", f"utterance {n}", index=n) for n in range(count)]


def stored_records(store):
    return asyncio.run(store.query_by_field({}, 100))


@pytest.fixture
def store():
    return InMemoryVectorDataStore()


def test_module_constants():
    assert (index_module.ROUTE_PAYLOAD_KEY, index_module.UTTERANCE_PAYLOAD_KEY, index_module.CONTENT_TYPE_KEY,
            index_module.DEFAULT_FETCH_LIMIT) == ("sr_route", "sr_utterance", "content_type", 1000)


def test_an_empty_store_has_no_routes_and_is_not_ready():
    store = PagedStore()
    index = VectorStoreAdapterIndex(index=store)
    assert index.index is store and index._local_routes is None
    assert len(index) == 0 and index.is_ready() is False and not index
    assert index.get_routes() == [] and index._get_all() == ([], [])
    assert [call for call in store.calls if call[0] == "query_by_field"][0] == ("query_by_field", {}, 1000, 0)


@pytest.mark.parametrize(
    ("count", "ignore_offset", "offsets", "read"),
    [
        (0, False, [0], 0),
        (999, False, [0], 999),
        (1000, False, [0, 1000], 1000),
        (2500, False, [0, 1000, 2000], 2500),
        # A store that ignores the offset repeats its first page: reading stops at the repeat.
        (1000, True, [0, 1000], 1000),
        (2500, True, [0, 1000], 1000),
    ],
)
def test_paging_reads_every_record_once_and_stops(count, ignore_offset, offsets, read):
    store = PagedStore(many(count), ignore_offset=ignore_offset)
    index = VectorStoreAdapterIndex(index=store)
    utterances, metadata = index._get_all(retrieval_params={"team": "a"})
    assert store.offsets() == offsets and len(utterances) == read == len(metadata)
    assert utterances == [f"utterance {n}" for n in range(read)]
    assert all(call[1] == {"team": "a"} and call[2] == 1000 for call in store.calls)


def test_a_short_page_ends_the_reading_even_when_more_records_exist():
    class ShortPages(PagedStore):
        async def query_by_field(self, retrieval_params, limit=None, from_=0):
            page = await super().query_by_field(retrieval_params, limit, from_)
            return page[:-1]

    store = ShortPages(many(2500))
    assert len(VectorStoreAdapterIndex(index=store)._get_all()[0]) == 999 and store.offsets() == [0]


def test_routes_read_from_the_store_are_grouped_in_record_order():
    records = [record("a", "https://x/1.png", index=0), record("b", "hello", index=1),
               record("a", "hello", index=2), record("a", "https://x/1.png", index=3),
               Chunk(id="foreign", content="x", metadata={"other": 1}),
               Chunk(id="half", content="x", metadata={"sr_route": "a"})]
    routes = VectorStoreAdapterIndex(index=PagedStore(records)).get_routes()
    assert [(route.name, route.utterances, route.metadata) for route in routes] == [
        ("a", ["https://x/1.png", "hello", "https://x/1.png"], {"content_type": "url"}),
        ("b", ["hello"], {"content_type": "plain_text"}),
    ]
    assert all(isinstance(route, Route) for route in routes)


@pytest.mark.parametrize("cached", [[], [Route(name="a", utterances=["x"])]])
def test_a_set_cache_answers_get_routes_without_reading_the_store(cached):
    store = PagedStore(many(3))
    index = VectorStoreAdapterIndex(index=store)
    index.set_local_routes(cached)
    assert index.get_routes() is cached and store.calls == []
    index.set_local_routes(None)
    assert len(index.get_routes()) == 3 and store.offsets() == [0]


def test_add_writes_one_record_per_utterance_and_merges_the_cache(store, caplog):
    index = VectorStoreAdapterIndex(index=store)
    index.set_local_routes([Route(name="b", utterances=["old"], metadata={"kept": False}),
                            Route(name="a", utterances=["first"])])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        index.add(embeddings=[[1.0, 0.0], [1.0, 0.0], [0.0, 1.0]], routes=["a", "a", "c"],
                  utterances=["word", "word", "https://x/y.png"])
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        (LOGGER, "INFO", "Adding 3 utterances across 2 routes")]
    stored = [chunk.metadata for chunk in stored_records(store)]
    assert stored[-3:] == [{"sr_route": "a", "sr_utterance": "word", "content_type": "plain_text"},
                           {"sr_route": "a", "sr_utterance": "word", "content_type": "plain_text"},
                           {"sr_route": "c", "sr_utterance": "https://x/y.png", "content_type": "url"}]
    assert list(stored[0]) == ["sr_route", "sr_utterance", "content_type"] and len(index) == 3
    assert [(r.name, r.utterances, r.metadata) for r in index.get_routes()] == [
        ("b", ["old"], {"content_type": "plain_text"}),
        ("a", ["first", "word"], {"content_type": "plain_text"}),
        ("c", ["https://x/y.png"], {"content_type": "url"}),
    ]


@pytest.mark.parametrize("data", [b"caf\xc3\xa9", b"\xff\xd8\xff\x00 not utf-8"])
def test_bytes_utterances_stay_bytes_in_the_store_and_are_base64_text_elsewhere(data):
    store = PagedStore()
    index = VectorStoreAdapterIndex(index=store)
    index.add(embeddings=[[0.5, 0.5]], routes=["img"], utterances=[data])
    (_, pairs, metadatas), = [call for call in store.calls if call[0] == "add_embeddings"]
    text = base64.b64encode(data).decode()
    assert pairs == [(data, [0.5, 0.5])] and pairs[0][0] is data
    assert metadatas == [{"sr_route": "img", "sr_utterance": text, "content_type": "base64"}]
    assert index.get_routes()[0].utterances == [text]


@pytest.mark.parametrize(("utterance", "kind"), [
    (b"\x89PNG", "base64"), ("data:image/png;base64,AAAA", "base64"), ("Data:x", "plain_text"),
    ("https://x/a.png", "url"), (" HTTPS://x/a.png", "url"), ("http:word", "url"), ("ftp://x/a", "plain_text"),
    ("a cat", "plain_text"), ("", "plain_text"),
])
def test_both_store_indexes_record_one_content_type_rule(utterance, kind):
    store = PagedStore()
    VectorStoreAdapterIndex(index=store).add(embeddings=[[1.0]], routes=["r"], utterances=[utterance])
    (_, _, metadatas), = [call for call in store.calls if call[0] == "add_embeddings"]
    assert metadatas[0]["content_type"] == kind
    assert VectorStoreAdapterIndex._determine_content_type(utterance).value == kind
    assert DataStoreAdapterIndex._determine_content_type(utterance).value == kind


def test_the_first_add_caches_only_what_it_added(store):
    VectorStoreAdapterIndex(index=store).add(embeddings=[[1.0]], routes=["old"], utterances=["kept in store"])
    index = VectorStoreAdapterIndex(index=store)
    index.add(embeddings=[[1.0]], routes=["new"], utterances=["fresh"])
    assert [route.name for route in index.get_routes()] == ["new"] and len(index) == 2


def test_adding_nothing_still_writes_and_sets_an_empty_cache(caplog):
    store = PagedStore()
    index = VectorStoreAdapterIndex(index=store)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        index.add(embeddings=[], routes=[], utterances=[])
    assert caplog.messages == ["Adding 0 utterances across 0 routes"]
    assert store.calls == [("add_embeddings", [], [])]
    assert index.get_routes() == [] and len(store.calls) == 1


@pytest.mark.parametrize(
    ("embeddings", "routes", "utterances"),
    [([[1.0], [1.0]], ["a", "b", "c"], ["x", "y", "z"]), ([[1.0]], ["a", "b"], ["x"]), ([[1.0]], ["a"], ["x", "y"])],
)
def test_add_refuses_lists_of_unequal_length_before_anything_happens(embeddings, routes, utterances, caplog):
    store = PagedStore()
    index = VectorStoreAdapterIndex(index=store)
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(PipelineValueError) as refused:
        index.add(embeddings=embeddings, routes=routes, utterances=utterances)
    assert refused.value.args == ("`routes`, `utterances`, and `embeddings` must have the same length. Pass lists "
                                  "of equal length and retry.",)
    assert store.calls == [] and caplog.records == [] and index._local_routes is None


def test_a_failed_write_leaves_the_cache_as_it_was():
    store = PagedStore(failure=ConnectionError("store down"))
    index = VectorStoreAdapterIndex(index=store)
    cached = [Route(name="a", utterances=["x"])]
    index.set_local_routes(cached)
    with pytest.raises(ConnectionError, match="store down"):
        index.add(embeddings=[[1.0]], routes=["b"], utterances=["y"])
    assert index.get_routes() is cached


@pytest.mark.parametrize(
    ("content", "kind"),
    [
        ("data:image/png;base64,iVBORw0KGgo=", ContentType.BASE64),
        ("https://example.com/a.png", ContentType.URL),
        ("HTTP://EXAMPLE.COM/A.PNG", ContentType.URL),
        ("http:relative", ContentType.URL),
        ("ftp://example.com/a.png", ContentType.PLAINTEXT),
        ("Data:image/png;base64,xx", ContentType.PLAINTEXT),
        ("a chart of sales", ContentType.PLAINTEXT),
        ("https", ContentType.PLAINTEXT),
        ("ht tp://x", ContentType.PLAINTEXT),
        ("1http://x", ContentType.PLAINTEXT),
        ("", ContentType.PLAINTEXT),
    ],
)
def test_content_kinds(content, kind):
    assert VectorStoreAdapterIndex._determine_content_type(content) is kind


HITS = [record("a", "u1", 0.9, 0), record("b", "u2", 0.8, 1), Chunk(content="x", metadata={}, score=0.7),
        record("", "u3", 0.6, 3), record("a", "u4", 0.5, 4)]


@pytest.mark.parametrize(
    ("route_filter", "scores", "names"),
    [(["a"], [0.9, 0.5], ["a", "a"]), ({"b"}, [0.8], ["b"]), ([], [0.9, 0.8, 0.5], ["a", "b", "a"]),
     (None, [0.9, 0.8, 0.5], ["a", "b", "a"]), (["zzz"], [], [])],
)
def test_query_keeps_the_store_order_and_filters_after_the_store(route_filter, scores, names):
    store = PagedStore(hits=HITS)
    found, routes = VectorStoreAdapterIndex(index=store).query(np.array([0.1, 0.2]), top_k=4, route_filter=route_filter,
                                                               retrieval_params={"k": 1}, min_similarity=0.3)
    assert isinstance(found, np.ndarray) and found.tolist() == scores and routes == names
    (_, vector, *rest), = store.calls
    assert type(vector) is list and vector == [0.1, 0.2] and rest == [4, 0.3, {"k": 1}]


def test_query_defaults_and_no_hits():
    store = PagedStore()
    scores, names = VectorStoreAdapterIndex(index=store).query([1.0, 0.0])
    assert scores.size == 0 and names == [] and store.calls == [("query_by_vector", [1.0, 0.0], 5, 0.0, None)]


@pytest.mark.parametrize("records", [[], many(2)])
async def test_the_async_readiness_check_is_refused(records):
    class OwnIndex(VectorStoreAdapterIndex):
        pass

    for cls in (VectorStoreAdapterIndex, OwnIndex):
        with pytest.raises(PipelineNotImplementedError) as refused:
            await cls(index=PagedStore(records)).ais_ready()
        assert str(refused.value.args[0]) == (
            f"The method `{cls.__name__}.ais_ready` is not implemented. Async is not supported for this class. "
            "Use the synchronous method instead.")


def test_get_all_with_a_prefix_and_without_metadata():
    records = [record("a", "https://x/1.png", index=0), record("a", "hello", index=1),
               Chunk(id="n", content="x", metadata={"sr_route": "a", "sr_utterance": 7}),
               Chunk(id="none", content="x", metadata={"sr_route": "a"}), record("b", "https://x/2.png", index=2)]
    index = VectorStoreAdapterIndex(index=PagedStore(records))
    assert index._get_all(prefix="https", include_metadata=False) == (["https://x/1.png", "https://x/2.png"], [])
    utterances, metadata = index._get_all()
    assert utterances == ["https://x/1.png", "hello", 7, "https://x/2.png"]
    assert metadata[0] is records[0].metadata


def test_errors_of_the_store_reach_the_caller_unchanged():
    class Broken(PagedStore):
        async def get_size(self):
            raise TimeoutError("size")

    index = VectorStoreAdapterIndex(index=Broken())
    with pytest.raises(TimeoutError, match="size"):
        len(index)
    with pytest.raises(TimeoutError, match="size"):
        index.is_ready()


async def test_a_route_layer_over_the_index_fills_the_store_once_and_routes(store):
    routes = [Route(name="billing", utterances=["invoice question", "refund please"]),
              Route(name="support", utterances=["reset password"])]
    layer = SemanticRouter(encoder=KeywordEncoder(), routes=routes, index=VectorStoreAdapterIndex(index=store),
                           auto_sync="local")
    assert len(layer.index) == 3
    assert layer(vector=vector_of("refund")).name == "billing" and layer(vector=vector_of("password")).name == "support"
    reopened = VectorStoreAdapterIndex(index=store)
    again = SemanticRouter(encoder=KeywordEncoder(), routes=reopened.get_routes(), index=reopened, auto_sync="local")
    assert len(again.index) == 3 and again(vector=vector_of("login password")).name == "support"
