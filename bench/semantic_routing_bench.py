"""Semantic routing beyond the encoder: the native similarity backend against plain NumPy.

Both sides get the same query embedding (one MiniLM encoding, computed once) and the same route
vectors; the native side is a full `NativeSimilarityAdapter.route` call whose invoker hands back
that embedding, the NumPy side one normalised-matrix product with a per-route maximum. Each line also
gives, as shares of the encoder's own time for one query, the native routing time and what it costs
beyond the NumPy reference.
"""

import asyncio

import numpy as np

from vorl_inference.em_invoker import BaseEMInvoker
from vorl_pipeline.router.backend import NativeSimilarityAdapter

SIZES = [(10, 10), (50, 20), (100, 50), (200, 50)]  # routes x examples per route
QUERY = "My parcel still hasn't been delivered"


class FixedEMInvoker(BaseEMInvoker):
    """Answers one precomputed embedding for every input: no encoder cost in the timed loop."""

    def __init__(self, vector):
        self.vector = vector

    async def invoke(self, contents):
        return self.vector

    async def _invoke(self, contents):
        return [self.vector for _ in contents]


def numpy_router(route_vectors, threshold):
    """The reference: route vectors normalised once into one float32 matrix."""
    names = list(route_vectors)
    blocks = [np.asarray(route_vectors[name], dtype=np.float32) for name in names]
    matrix = np.concatenate(blocks)
    matrix /= np.linalg.norm(matrix, axis=1, keepdims=True)
    starts = np.cumsum([0] + [len(block) for block in blocks[:-1]])

    def route(embedding):
        query = np.asarray(embedding, dtype=np.float32)
        scores = np.maximum.reduceat(matrix @ (query / np.linalg.norm(query)), starts)
        best = int(np.argmax(scores))
        return names[best] if scores[best] >= threshold else None

    return route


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
        reference = numpy_router(route_vectors, 0.0)
        assert asyncio.run(adapter.route(QUERY)) == reference(embedding)

        async def drive(n):
            for _ in range(n):
                await adapter.route(QUERY)

        repeat = max(20, 20_000 // (routes * examples))
        ours = measure(lambda n: asyncio.run(drive(n)), repeat)
        theirs = measure(lambda n: [reference(embedding) for _ in range(n)], repeat)
        title = f"route {routes}x{examples} (routes x examples) vs NumPy"
        print(
            f"{title:<58} {ours * 1e6:9.2f} us  vs {theirs * 1e6:9.2f} us  ratio {ours / theirs:5.2f}"
            f"  {100 * ours / encoder_time:4.1f}% of the encoder, {100 * (ours - theirs) / encoder_time:+4.1f}% beyond NumPy"
        )


CASES = [bench_semantic_routing]
