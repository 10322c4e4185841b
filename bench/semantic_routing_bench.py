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
of the encoder's time for one query.
"""

import asyncio

import numpy as np

from bench.pairing import pair_sync
from vorl_inference.em_invoker import BaseEMInvoker
from vorl_pipeline.router import SemanticRouter
from vorl_pipeline.router.backend import NativeSimilarityAdapter

SIZES = [(10, 10), (50, 20), (100, 50), (200, 50)]  # routes x examples per route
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


def awaited(route, repeat):
    """Runs `await route(QUERY)` `repeat` times in one event loop."""

    async def drive():
        for _ in range(repeat):
            await route(QUERY)

    asyncio.run(drive())


def report_pairs(title, route, peer, embedding, repeat, encoder_time):
    """Prints the paired rounds of `route(QUERY)` against the peer routing by `embedding`."""
    pairs = pair_sync(lambda n: awaited(route, n), lambda n: [peer(embedding) for _ in range(n)], repeat, ROUNDS)
    ours, theirs = pairs.our_median, pairs.their_median
    print(
        f"{title:<58} {ours * 1e6:9.2f} us  vs {theirs * 1e6:9.2f} us  ratio {pairs.ratio:5.2f} (median of "
        f"{pairs.rounds} paired rounds)  {100 * ours / encoder_time:4.1f}% of the encoder"
    )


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
        adapter = NativeSimilarityAdapter(FixedEMInvoker(embedding), route_embeddings=route_vectors, similarity_threshold=0.0)
        router = SemanticRouter(adapter, "route_0", set(route_vectors))
        peer = semantic_router_peer(route_vectors, len(embedding))
        assert asyncio.run(adapter.route(QUERY)) == asyncio.run(router.route(QUERY)) == peer(embedding)
        repeat = max(10, 10_000 // (routes * examples))
        report_pairs(f"route {routes}x{examples} (routes x examples) vs semantic-router", adapter.route, peer,
                     embedding, repeat, encoder_time)
        report_pairs(f"SemanticRouter.route {routes}x{examples} vs semantic-router", router.route, peer, embedding,
                     repeat, encoder_time)


CASES = [bench_semantic_routing]

if __name__ == "__main__":
    bench_semantic_routing()
