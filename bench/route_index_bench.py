"""The data-store route index over 10,000 records against the same searches done directly on the store.

For the in-memory and the SQLite data store, `get_routes` (every record, grouped by route) and `query`
(a similarity search for the 5 best hits, unfiltered and within 3 routes) are timed side by side with
the store's own retrieval plus the same grouping written by hand, in paired interleaved rounds
(bench.pairing: medians of both times and of the paired ratios, and the number of rounds), and each
side's peak allocation per call is taken with tracemalloc.
"""

import asyncio
import tempfile
import tracemalloc
from pathlib import Path

import numpy as np

from bench.pairing import pair_sync
from vorl_datastore import InMemoryDataStore, QueryOptions, SQLiteDataStore
from vorl_datastore.core.filters.filter import in_
from vorl_inference.em_invoker import FunctionEMInvoker

ROUTES = 100
UTTERANCES_PER_ROUTE = 100  # 10,000 records
DIMENSIONS = 64
TOP_K = 5
FILTER = ["route_7", "route_42", "route_99"]


def hashed_vectors(contents):
    """A fixed pseudo-random vector per content: no model cost while filling."""
    return [np.random.default_rng(abs(hash(content)) % 2**32).standard_normal(DIMENSIONS).tolist() for content in contents]


def fill(store):
    from vorl_pipeline.router.backend.aurelio.index import DataStoreAdapterIndex

    index = DataStoreAdapterIndex(store.with_vector(FunctionEMInvoker(hashed_vectors), batch_size=1_000))
    routes = [f"route_{r}" for r in range(ROUTES) for _ in range(UTTERANCES_PER_ROUTE)]
    utterances = [f"example {u} of route {r}" for r in range(ROUTES) for u in range(UTTERANCES_PER_ROUTE)]
    index.add([], routes, utterances, batch_size=1_000)
    assert len(index) == ROUTES * UTTERANCES_PER_ROUTE
    return index


def direct_routes(store):
    records = asyncio.run(store.vector.retrieve(query="", options=QueryOptions(limit=None)))
    routes = {}
    for record in records:
        if "sr_route" in record.metadata and record.metadata.get("sr_utterance"):
            routes.setdefault(record.metadata["sr_route"], []).append(record.metadata["sr_utterance"])
    return routes


def direct_query(store, vector, route_filter):
    filters = in_("metadata.sr_route", route_filter) if route_filter else None
    records = asyncio.run(store.vector.retrieve_by_vector(vector=vector.tolist(), filters=filters,
                                                          options=QueryOptions(limit=TOP_K)))
    hits = [(record.score, record.metadata["sr_route"]) for record in records if record.metadata.get("sr_route")]
    return np.array([score for score, _ in hits]), [route for _, route in hits]


def peak_kib(call):
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1] / 1024
    finally:
        tracemalloc.stop()


ROUNDS = 7  # a round of get_routes over the SQLite store takes seconds


def line(title, ours, theirs, repeat):
    pairs = pair_sync(lambda n: [ours() for _ in range(n)], lambda n: [theirs() for _ in range(n)], repeat, ROUNDS)
    print(f"{title:<58} {pairs.our_median * 1e6:9.2f} us  vs {pairs.their_median * 1e6:9.2f} us  ratio "
          f"{pairs.ratio:5.3f} ({pairs.rounds} paired rounds)  peak {peak_kib(ours):8.0f} KiB vs "
          f"{peak_kib(theirs):8.0f} KiB")


def bench_data_store_route_index():
    vector = np.asarray(hashed_vectors(["example 3 of route 42"])[0])
    with tempfile.TemporaryDirectory() as directory:
        for kind, store in (("memory", InMemoryDataStore()), ("sqlite", SQLiteDataStore(Path(directory) / "routes.db"))):
            index = fill(store)
            assert index.get_routes() == direct_routes(store)
            for route_filter in (None, FILTER):
                scores, names = index.query(vector, top_k=TOP_K, route_filter=route_filter)
                direct_scores, direct_names = direct_query(store, vector, route_filter)
                assert names == direct_names and np.allclose(scores, direct_scores)
            line(f"{kind}: get_routes, 10,000 records vs the store's retrieval", index.get_routes,
                 lambda: direct_routes(store), 3)
            line(f"{kind}: query top {TOP_K}, no filter vs the store's search",
                 lambda: index.query(vector, top_k=TOP_K), lambda: direct_query(store, vector, None), 5)
            line(f"{kind}: query top {TOP_K} within {len(FILTER)} routes vs the store's search",
                 lambda: index.query(vector, top_k=TOP_K, route_filter=FILTER),
                 lambda: direct_query(store, vector, FILTER), 20)
            store.close()


CASES = [bench_data_store_route_index]

if __name__ == "__main__":
    for case in CASES:
        case()
