"""The Aurelio router builder: batches with a threaded preparation step, items dropped when
preparation or encoding fails, the index's dimension learnt from what was embedded, the errors that
stop a build (an empty route table, an encoder that fails or loses items, nothing indexed, an
unreadable store size), the router configuration,
and a data store that is filled once and completed per (route, utterance)."""

import asyncio
import logging
import re
import threading

import pytest

pytest.importorskip("semantic_router")

from semantic_router.index import LocalIndex  # noqa: E402
from vorl_datastore.vector_data_store import InMemoryVectorDataStore  # noqa: E402
from vorl_pipeline.router.aurelio_semantic_router.index.vector_store_adapter_index import VectorStoreAdapterIndex  # noqa: E402
from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineValueError  # noqa: E402
from vorl_pipeline.router.preset.aurelio import router_builder  # noqa: E402

LOGGER = "vorl_pipeline.router.preset.aurelio.router_builder"


class ListEncoder:
    """Encodes each document as [its length, 1]; documents in `drop` encode to None, and with
    `lose_last` a call of several documents loses the last vector. Records its calls."""

    def __init__(self, drop=(), lose_last=False):
        self.calls = []
        self.drop = set(drop)
        self.lose_last = lose_last

    def __call__(self, docs):
        self.calls.append(list(docs))
        vectors = [None if doc in self.drop else [float(len(str(doc))), 1.0] for doc in docs]
        return vectors[:-1] if self.lose_last and len(docs) > 1 else vectors


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def stored(index):
    return list(zip(index.routes.tolist(), index.utterances.tolist()))


def numbered_routes(count):
    return {"general_image": [f"u{n}" for n in range(count)]}


def test_batches_are_encoded_in_table_order_and_logged(caplog):
    routes = {"general_image": [f"g{n}" for n in range(15)], "chart": [f"c{n}" for n in range(10)], "empty": []}
    encoder = ListEncoder()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        config = router_builder.build_router_with_local_index(encoder, routes)
    assert [len(call) for call in encoder.calls] == [10, 10, 5]
    assert encoder.calls[1] == ["g10", "g11", "g12", "g13", "g14", "c0", "c1", "c2", "c3", "c4"]
    assert messages(caplog, logging.INFO) == ["Processed batch 1/3", "Processed batch 2/3", "Processed batch 3/3",
                                               "Successfully populated index with 25 utterances across 2 routes"]
    index = config["index"]
    assert isinstance(index, LocalIndex) and index.dimensions == 2
    assert stored(index) == [(name, utterance) for name, utterances in routes.items() for utterance in utterances]


def test_the_configuration_holds_every_route_and_the_callers_settings():
    encoder = ListEncoder()
    routes = {"a": ["x"], "general_image": [], "b": ["y"]}
    config = router_builder.build_router_with_local_index(encoder, routes)
    assert list(config) == ["default_route", "valid_routes", "encoder", "index", "auto_sync"]
    assert (config["default_route"], config["valid_routes"], config["auto_sync"]) == ("general_image", {"a", "general_image", "b"}, "local")
    assert config["encoder"] is encoder
    custom = router_builder.build_router_with_local_index(encoder, routes, 5, "a", "remote")
    assert (custom["default_route"], custom["auto_sync"]) == ("a", "remote")
    made = router_builder.make_router_config({"a"}, encoder, "index")
    assert made == {"default_route": router_builder.DEFAULT_ROUTE_NAME, "valid_routes": {"a"}, "encoder": encoder,
                    "index": "index", "auto_sync": "local"}


def test_preparation_runs_concurrently_per_batch_with_the_extra_keywords(caplog):
    barrier = threading.Barrier(4, timeout=30)
    seen = []

    def prepare(utterance, suffix):
        barrier.wait()  # breaks unless the four preparations of a batch run at once
        seen.append((utterance, suffix))
        return None if utterance == "u5" else utterance + suffix

    encoder = ListEncoder()
    config = router_builder.build_router_with_local_index(encoder, numbered_routes(8), batch_size=4, prepare_fn=prepare, suffix="!")
    assert sorted(seen) == sorted((f"u{n}", "!") for n in range(8))
    assert encoder.calls == [["u0!", "u1!", "u2!", "u3!"], ["u4!", "u6!", "u7!"]]
    assert [u for _, u in stored(config["index"])] == ["u0", "u1", "u2", "u3", "u4", "u6", "u7"]


def test_failed_items_are_dropped_and_a_lost_batch_is_logged(caplog):
    def prepare(utterance):
        return None if utterance in {"u0", "u1"} else utterance

    encoder = ListEncoder(drop={"u3"})
    with caplog.at_level(logging.INFO, logger=LOGGER):
        config = router_builder.build_router_with_local_index(encoder, numbered_routes(6), batch_size=2, prepare_fn=prepare)
    assert encoder.calls == [["u2", "u3"], ["u4", "u5"]]
    assert [u for _, u in stored(config["index"])] == ["u2", "u4", "u5"]
    assert messages(caplog, logging.WARNING) == ["All utterances failed preparation, skipping.",
                                                  "3 of 6 utterance(s) failed preparation or encoding and were not indexed."]
    assert messages(caplog, logging.INFO)[:3] == ["Processed batch 1/3", "Processed batch 2/3", "Processed batch 3/3"]
    assert messages(caplog, logging.INFO)[3] == "Successfully populated index with 3 utterances across 1 routes"

    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        router_builder.build_router_with_local_index(ListEncoder(drop={"u2", "u3"}), numbered_routes(4), batch_size=2)
    assert messages(caplog, logging.WARNING)[0] == "All utterances failed encoding, skipping."


def test_filtering_keeps_false_values_and_stops_at_the_shortest_list():
    assert router_builder._filter_valid_utterances(["a", "b", "c"], ["x", "y", "z"], [0, None], "encoding") == (["a"], ["x"], [0])


@pytest.mark.parametrize(
    ("encoder", "prepare_fn"),
    [(ListEncoder(drop={"u0!", "u1!", "u2!"}), lambda u: u + "!"), (ListEncoder(), lambda u: None)],
    ids=["encoding", "preparation"],
)
def test_nothing_indexed_is_an_error(encoder, prepare_fn):
    with pytest.raises(PipelineRuntimeError, match=re.escape("all 3 utterance(s) failed preparation or encoding")):
        router_builder.build_router_with_local_index(encoder, numbered_routes(3), prepare_fn=prepare_fn)


def test_an_encoder_that_loses_items_stops_the_build():
    with pytest.raises(PipelineRuntimeError, match=r"returned 1 embedding\(s\) for 2 input\(s\) in batch 1/2"):
        router_builder.build_router_with_local_index(ListEncoder(lose_last=True), numbered_routes(3), batch_size=2)


def test_routes_without_utterances_fail_before_the_encoder_is_asked():
    encoder = ListEncoder()
    with pytest.raises(PipelineValueError, match="routes_dict cannot be empty"):
        router_builder.build_router_with_local_index(encoder, {})
    with pytest.raises(PipelineRuntimeError, match="the routes hold no example utterance"):
        router_builder.build_router_with_local_index(encoder, {"general_image": [], "chart": []})
    assert encoder.calls == []


def test_an_encoder_error_stops_the_build_unchanged():
    def broken(docs):
        raise ConnectionError("encoder offline")

    with pytest.raises(ConnectionError, match="encoder offline"):
        router_builder.build_router_with_local_index(broken, numbered_routes(2))


def test_an_image_only_encoder_sizes_the_index_by_the_first_embedded_image():
    def images_only(docs):
        if any(isinstance(doc, str) for doc in docs):
            raise TypeError("this encoder embeds images only")
        return [[float(len(doc)), 1.0, 0.0] for doc in docs]

    routes = {"general_image": ["lost", "a", "bb"], "chart": ["ccc"]}
    config = router_builder.build_router_with_local_index(
        images_only, routes, batch_size=2, prepare_fn=lambda url: None if url == "lost" else url.encode())
    assert config["index"].dimensions == 3
    assert stored(config["index"]) == [("general_image", "a"), ("general_image", "bb"), ("chart", "ccc")]


def test_errors_of_preparation_and_of_the_index_stop_the_run_after_the_earlier_batches():
    def prepare(utterance):
        if utterance == "u3":
            raise OSError("disk gone")
        return utterance

    index = LocalIndex()
    with pytest.raises(OSError, match="disk gone"):
        router_builder.index_utterances_in_batches(ListEncoder(), index, ["r"] * 6, [f"u{n}" for n in range(6)], 2, prepare)
    assert index.utterances.tolist() == ["u0", "u1"]


@pytest.mark.parametrize("batch_size", [0, -1, 2.5, "3"])
def test_a_batch_size_below_one_is_refused(batch_size):
    with pytest.raises(PipelineValueError, match="batch_size must be a positive integer"):
        router_builder.index_utterances_in_batches(ListEncoder(), LocalIndex(), ["r"], ["u"], batch_size)


def test_a_single_input_answered_with_one_flat_vector_counts_as_one_embedding():
    def flat_for_one(docs):
        vectors = [[float(len(doc)), 1.0] for doc in docs]
        return vectors[0] if len(docs) == 1 else vectors

    config = router_builder.build_router_with_local_index(flat_for_one, numbered_routes(3), batch_size=2)
    assert config["index"].dimensions == 2
    assert config["index"].index.tolist() == [[2.0, 1.0]] * 3


# ---------------------------------------------------------------- data-store builder


def store_records(store):
    """The (route, utterance) metadata of every stored record, in creation order."""
    chunks = asyncio.run(store.query_by_field({}, None))
    return [(chunk.metadata["sr_route"], chunk.metadata["sr_utterance"]) for chunk in chunks]


class UnreachableStore(InMemoryVectorDataStore):
    """A store whose size query fails; records whether anything was written."""

    def __init__(self):
        super().__init__()
        self.writes = 0

    async def get_size(self):
        raise ConnectionError("store unreachable")

    async def add_embeddings(self, embeddings, metadatas=None):
        self.writes += 1
        return await super().add_embeddings(embeddings, metadatas)


def test_an_empty_store_is_filled_once_and_then_used_as_it_is(caplog):
    store = InMemoryVectorDataStore()
    routes = {"general_image": ["a", "bb"], "chart": ["ccc"], "empty": []}
    encoder = ListEncoder()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        config = router_builder.build_router_with_data_store(encoder, store, routes, batch_size=2)
    assert messages(caplog, logging.INFO) == ["Index is empty, populating...", "Processed batch 1/2", "Processed batch 2/2",
                                               "Successfully populated index with 3 utterances across 2 routes"]
    assert store_records(store) == [("general_image", "a"), ("general_image", "bb"), ("chart", "ccc")]
    index = config["index"]
    assert isinstance(index, VectorStoreAdapterIndex) and index.index is store
    assert list(config) == ["default_route", "valid_routes", "encoder", "index", "auto_sync"]
    assert config["valid_routes"] == {"general_image", "chart", "empty"}

    again = ListEncoder()
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        second = router_builder.build_router_with_data_store(again, store, routes)
    assert again.calls == [] and len(store_records(store)) == 3
    assert messages(caplog, logging.INFO) == ["Index already holds every utterance of the routes (3 vectors), nothing to add."]
    assert [(route.name, route.utterances, route.metadata) for route in second["index"].get_routes()] == [
        ("general_image", ["a", "bb"], {"content_type": "url"}), ("chart", ["ccc"], {"content_type": "url"}),
        ("empty", [], {"content_type": "url"})]


def test_a_partly_filled_store_gets_only_the_missing_route_utterance_pairs(caplog):
    store = InMemoryVectorDataStore()
    router_builder.build_router_with_data_store(ListEncoder(), store, {"general_image": ["a"], "chart": ["ccc"]})
    encoder = ListEncoder()
    wider = {"general_image": ["a", "bb", "bb"], "chart": ["ccc", "a"], "table": ["a"]}
    with caplog.at_level(logging.INFO, logger=LOGGER):
        router_builder.build_router_with_data_store(encoder, store, wider)
    assert encoder.calls == [["bb", "a", "a"]]
    assert store_records(store) == [("general_image", "a"), ("chart", "ccc"), ("general_image", "bb"), ("chart", "a"), ("table", "a")]
    assert "Index holds 2 vectors, adding the 3 missing utterances..." in messages(caplog, logging.INFO)
    assert "Successfully populated index with 3 utterances across 3 routes" in messages(caplog, logging.INFO)


def test_a_failed_size_query_stops_the_build_before_any_write():
    store = UnreachableStore()
    encoder = ListEncoder()
    with pytest.raises(PipelineRuntimeError, match="Failed to check the size of the data store: store unreachable") as caught:
        router_builder.build_router_with_data_store(encoder, store, {"general_image": ["a"]})
    assert isinstance(caught.value.__cause__, ConnectionError)
    assert encoder.calls == [] and store.writes == 0


@pytest.mark.parametrize(
    ("routes", "prepare_fn", "message"),
    [
        ({"general_image": ["a", "b"]}, lambda utterance: None, re.escape("all 2 utterance(s) failed preparation or encoding")),
        ({"general_image": [], "chart": []}, None, "the routes hold no example utterance"),
    ],
)
def test_an_empty_store_that_nothing_fills_is_an_error(routes, prepare_fn, message):
    store = InMemoryVectorDataStore()
    with pytest.raises(PipelineRuntimeError, match=message):
        router_builder.build_router_with_data_store(ListEncoder(), store, routes, prepare_fn=prepare_fn)
    assert store_records(store) == []


def test_an_empty_route_table_is_refused_before_the_store_is_asked():
    store = UnreachableStore()
    with pytest.raises(PipelineValueError, match="routes_dict cannot be empty"):
        router_builder.build_router_with_data_store(ListEncoder(), store, {})
