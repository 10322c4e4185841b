"""Semantic routing beyond the encoder: the native similarity backend against semantic-router 0.3.3.

Both sides get the same query embedding (one MiniLM encoding, computed once) and the same route
vectors, and do the same work: the route of the best-scoring example, when it reaches the threshold.
The native side is a full `NativeSimilarityAdapter.route` call whose invoker hands back that
embedding (it also checks that no cached vector changed since its matrix was made); the peer is a
semantic-router `SemanticRouter` over a prefilled `LocalIndex`, asked with the vector (`top_k=1`, so
its "max" aggregation scores the best example). A second line times the same routing through
`SemanticRouter.route` over that adapter, which adds the router's own layers (its checks, the route
result and the default-route fallback). Rounds alternate between the two sides; each line prints the
medians of both times, of the paired ratios and the number of rounds, and the native time as a share
of the encoder's time for one query. The native calls are awaited in a loop inside one event loop that
stays up for the whole run, and timed inside it, as the peer's calls are timed around their loop: making
and closing an event loop is no part of a routing call.

The route vectors come in three forms: lists of lists, lists of NumPy rows, and one 2-D array per route
(what an embedding invoker returning an array leaves in the cache). Each form is also paired against the
bare product the routing stands on: one float32 matrix-vector product over prepared unit rows. The memory
line gives what each side keeps once it has routed (the native matrix and its change-check snapshot; the
peer's index), taken with tracemalloc over construction and a first call. Routing under a route filter
that takes a tenth of the routes is paired per form against the same routing over arrays: only the routes
taken are scored, and only their vectors checked for changes. `--instructions` counts, under callgrind, the
instructions of one routing call in each form against those of the bare product.
"""

import asyncio
import functools
import re
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import numpy as np

from bench.pairing import pair, timed
from vorl_inference.em_invoker import BaseEMInvoker
from vorl_pipeline.router import SemanticRouter
from vorl_pipeline.router.backend import NativeSimilarityAdapter

SIZES = [(10, 10), (50, 20), (100, 50), (200, 50), (1000, 10)]  # routes x examples per route
DIMENSION = 384  # the MiniLM encoder's
QUERY = "My parcel still hasn't been delivered"
ROUNDS = 15


class FixedEMInvoker(BaseEMInvoker):
    """Answers one precomputed embedding for every input: no encoder cost in the timed loop."""

    def __init__(self, vector):
        self.vector = vector

    async def invoke(self, contents):
        return self.vector

    async def _invoke(self, contents):
        return [self.vector for _ in contents]


def semantic_router_peer(route_vectors, dimension):
    """semantic-router 0.3.3 over the same vectors: a prefilled local index, routes without encoder calls."""
    from semantic_router import Route
    from semantic_router.encoders import DenseEncoder
    from semantic_router.index import LocalIndex
    from semantic_router.routers import SemanticRouter

    class UnusedEncoder(DenseEncoder):
        def __call__(self, docs):
            raise AssertionError("the peer routes by vector only")

    index = LocalIndex()
    embeddings, routes, utterances = [], [], []
    for name, vectors in route_vectors.items():
        for number, vector in enumerate(vectors):
            embeddings.append(vector)
            routes.append(name)
            utterances.append(f"{name} example {number}")
    index.add(embeddings=embeddings, routes=routes, utterances=utterances)
    index.dimensions = dimension
    peer_routes = [
        Route(name=name, utterances=[f"{name} example {n}" for n in range(len(vectors))], score_threshold=0.0)
        for name, vectors in route_vectors.items()
    ]
    router = SemanticRouter(
        encoder=UnusedEncoder(name="unused", score_threshold=0.0), routes=peer_routes, index=index, top_k=1,
        aggregation="max", auto_sync=None,
    )
    return lambda vector: router(vector=vector).name


LOOP = asyncio.new_event_loop()


def awaited(route, repeat):
    """Seconds per `await route(QUERY)` over `repeat` calls awaited one after another in the running loop."""

    async def drive():
        start = time.perf_counter()
        for _ in range(repeat):
            await route(QUERY)
        return (time.perf_counter() - start) / repeat

    return LOOP.run_until_complete(drive())


def report_pairs(title, route, peer, repeat, encoder_time):
    """Prints the paired rounds of `route(QUERY)` against `peer()`."""
    pairs = pair(lambda measure: measure(), lambda: awaited(route, repeat),
                 lambda: timed(lambda n: [peer() for _ in range(n)], repeat), ROUNDS)
    ours, theirs = pairs.our_median, pairs.their_median
    print(
        f"{title:<62} {ours * 1e6:9.2f} us  vs {theirs * 1e6:9.2f} us  ratio {pairs.ratio:5.2f} (median of "
        f"{pairs.rounds} paired rounds)  {100 * ours / encoder_time:4.1f}% of the encoder"
    )


def bare_product(route_vectors, embedding):
    """The product the routing stands on: prepared float32 unit rows times the float32 unit query."""
    rows = np.concatenate([np.asarray(vectors, dtype=np.float64) for vectors in route_vectors.values()])
    matrix = (rows / np.linalg.norm(rows, axis=1, keepdims=True)).astype(np.float32)
    unit = (np.asarray(embedding) / np.linalg.norm(embedding)).astype(np.float32)
    return lambda: matrix @ unit


def kept_kib(make_and_route):
    """KiB that `make_and_route()` allocates and still holds when it returns (what it returns is kept)."""
    tracemalloc.start()
    try:
        kept = make_and_route()
        held = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    del kept
    return held / 1024


def in_forms(route_vectors):
    """The same route vectors as lists of lists, as lists of NumPy rows and as one 2-D array per route."""
    arrays = {name: np.asarray(vectors, dtype=np.float32) for name, vectors in route_vectors.items()}
    return {
        "lists": route_vectors,
        "rows": {name: list(array) for name, array in arrays.items()},
        "array": arrays,
    }


def bench_semantic_routing():
    from bench.run import measure

    from vorl_inference.em_invoker.minilm_em_invoker import MiniLMEMInvoker

    encoder = MiniLMEMInvoker()
    encoder.encode([QUERY])  # loads the weights
    encoder_time = measure(lambda n: [encoder.encode([QUERY]) for _ in range(n)], 5)
    embedding = encoder.encode([QUERY])[0].tolist()
    print(f"{'MiniLM encoder, one query (NumPy, one BLAS thread)':<58} {encoder_time * 1e6:9.2f} us")

    generator = np.random.default_rng(0)
    for routes, examples in SIZES:
        route_vectors = {
            f"route_{i}": generator.standard_normal((examples, len(embedding))).astype(np.float32).tolist()
            for i in range(routes)
        }
        peer = semantic_router_peer(route_vectors, len(embedding))
        repeat = max(20, 100_000 // (routes * examples))
        size = f"{routes}x{examples}"
        for form, vectors in in_forms(route_vectors).items():
            adapter = NativeSimilarityAdapter(FixedEMInvoker(embedding), route_embeddings=vectors, similarity_threshold=0.0)
            assert LOOP.run_until_complete(adapter.route(QUERY)) == peer(embedding)
            report_pairs(f"route {size} ({form}) vs semantic-router", adapter.route, lambda: peer(embedding), repeat,
                         encoder_time)
            report_pairs(f"route {size} ({form}) vs the bare float32 product", adapter.route,
                         bare_product(route_vectors, embedding), repeat, encoder_time)
            if form == "lists":
                router = SemanticRouter(adapter, "route_0", set(route_vectors))
                assert LOOP.run_until_complete(router.route(QUERY)) == peer(embedding)
                report_pairs(f"SemanticRouter.route {size} vs semantic-router", router.route, lambda: peer(embedding),
                             repeat, encoder_time)

            def native_kept(vectors=vectors):
                kept = NativeSimilarityAdapter(FixedEMInvoker(embedding), route_embeddings=vectors, similarity_threshold=0.0)
                LOOP.run_until_complete(kept.route(QUERY))
                return kept

            def peer_kept():
                kept = semantic_router_peer(route_vectors, len(embedding))
                kept(embedding)
                return kept

            print(f"{f'memory kept {size} ({form})':<62} {kept_kib(native_kept):9.0f} KiB vs {kept_kib(peer_kept):9.0f} KiB")


FILTERED_SIZES = [(100, 50), (1000, 10), (10000, 10)]
FILTERED_SHARE = 10  # the filter takes every tenth route


def bench_filtered_routing():
    generator = np.random.default_rng(1)
    embedding = generator.standard_normal(DIMENSION).astype(np.float32).tolist()
    for routes, examples in FILTERED_SIZES:
        route_vectors = {f"route_{i}": generator.standard_normal((examples, DIMENSION)).astype(np.float32).tolist()
                         for i in range(routes)}
        taken = {f"route_{i}" for i in range(0, routes, FILTERED_SHARE)}
        adapters = {form: NativeSimilarityAdapter(FixedEMInvoker(embedding), route_embeddings=vectors,
                                                  similarity_threshold=0.0)
                    for form, vectors in in_forms(route_vectors).items()}
        filtered = {form: functools.partial(adapter.route, route_filter=taken) for form, adapter in adapters.items()}
        expected = LOOP.run_until_complete(filtered["array"](QUERY))
        assert expected in taken and all(LOOP.run_until_complete(route(QUERY)) == expected for route in filtered.values())
        repeat = max(20, 100_000 * FILTERED_SHARE // (routes * examples))
        for form in ("lists", "rows"):
            pairs = pair(lambda route: awaited(route, repeat), filtered[form], filtered["array"], ROUNDS)
            print(f"{f'route {routes}x{examples} ({form}), a tenth of the routes taken, vs arrays':<62} "
                  f"{pairs.our_median * 1e6:9.2f} us  vs {pairs.their_median * 1e6:9.2f} us  ratio {pairs.ratio:5.2f}"
                  f" (median of {pairs.rounds} paired rounds)")


# ---- instruction counts: callgrind counts only inside functools.reduce, which runs the measured calls

COUNTED_CALLS = 20
COUNTED_SIZES = [(10, 10), (100, 50), (1000, 10)]


def run_counted(form, routes, examples):
    """Makes COUNTED_CALLS routing calls over the vectors in `form` (the bare product for "bare") inside
    functools.reduce, after a few outside it; a random query of the encoder's width stands for its embedding."""
    generator = np.random.default_rng(0)
    embedding = generator.standard_normal(DIMENSION).astype(np.float32).tolist()
    route_vectors = {f"route_{i}": generator.standard_normal((examples, DIMENSION)).astype(np.float32).tolist()
                     for i in range(routes)}
    if form == "bare":
        product = bare_product(route_vectors, embedding)
        call = lambda count: [product() for _ in range(count)]  # noqa: E731
    else:
        adapter = NativeSimilarityAdapter(FixedEMInvoker(embedding), route_embeddings=in_forms(route_vectors)[form],
                                          similarity_threshold=0.0)

        async def calls(count):
            for _ in range(count):
                await adapter.route(QUERY)

        call = lambda count: LOOP.run_until_complete(calls(count))  # noqa: E731
    call(3)
    functools.reduce(lambda _, count: call(count), [COUNTED_CALLS], None)


def instructions(form, routes, examples):
    """Instructions per call of one form at one size, as callgrind counts them."""
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=functools_reduce",
                        f"--callgrind-out-file={out}/counts", sys.executable, "-m", "bench.semantic_routing_bench",
                        "--counted", form, str(routes), str(examples)],
                       check=True, capture_output=True, cwd=Path(__file__).parent.parent)
        totals = re.search(r"^totals: (\d+)", Path(out, "counts").read_text(), re.MULTILINE)
    return int(totals.group(1)) / COUNTED_CALLS


def bench_semantic_routing_instructions():
    for routes, examples in COUNTED_SIZES:
        bare = instructions("bare", routes, examples)
        for form in ("lists", "rows", "array"):
            ours = instructions(form, routes, examples)
            print(f"route {routes}x{examples} ({form}) vs the bare float32 product {ours:12,.0f} vs {bare:10,.0f}"
                  f" instructions per call  ratio {ours / bare:5.2f}")


CASES = [bench_semantic_routing, bench_filtered_routing, bench_semantic_routing_instructions]

if __name__ == "__main__":
    if sys.argv[1:2] == ["--counted"]:
        run_counted(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1:2] == ["--instructions"]:
        bench_semantic_routing_instructions()
    elif sys.argv[1:2] == ["--filtered"]:
        bench_filtered_routing()
    else:
        bench_semantic_routing()
