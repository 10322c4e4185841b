"""Classifier routing throughput at 1, 8 and 64 concurrent calls against the same work written by hand on
the model library called directly (embed, then predict in a worker thread), in paired interleaved rounds,
with the longest stall of the event loop meanwhile.

Every round starts from a fresh collector state (`gc.collect()` before it): with PyTorch and the routing
library loaded the heap holds close to a million objects, and one full collection of it stalls the loop for
half a second or more. Left alone, such a collection falls in whichever round happens to cross the
collector's threshold, carrying allocations over from the rounds and cases before it. The full collections
inside the timed rounds are counted and printed with the stalls."""

import asyncio
import gc
import os
import pickle
import tempfile
import time

from bench.pairing import pair

CALLS = 512


class _ConstantInvoker:
    """An embedding invoker that answers at once, so that the figures are the routing's own."""

    def __init__(self, vector):
        self.vector = vector

    async def invoke(self, content):
        return self.vector


async def _heartbeat(stalls, stop):
    while not stop.is_set():
        start = time.perf_counter()
        await asyncio.sleep(0.001)
        stalls.append(time.perf_counter() - start - 0.001)


class _FullCollections:
    """Counts the collector's full (oldest-generation) collections while active."""

    def __init__(self):
        self.count = 0

    def __call__(self, phase, info):
        if phase == "stop" and info["generation"] == len(gc.get_threshold()) - 1:
            self.count += 1

    def __enter__(self):
        gc.callbacks.append(self)
        return self

    def __exit__(self, *exc_info):
        gc.callbacks.remove(self)


async def _throughput(route, concurrency):
    """Routes per second over CALLS calls issued `concurrency` at a time, and the longest loop stall."""
    stalls, stop = [], asyncio.Event()
    beat = asyncio.ensure_future(_heartbeat(stalls, stop))
    start = time.perf_counter()
    for _ in range(CALLS // concurrency):
        await asyncio.gather(*(route("query") for _ in range(concurrency)))
    elapsed = time.perf_counter() - start
    stop.set()
    await beat
    return CALLS / elapsed, max(stalls, default=0.0)


def _round(route, concurrency, full_collections):
    """One timed round from a fresh collector state: (routes per second, longest loop stall)."""
    gc.collect()
    with full_collections:
        return asyncio.run(_throughput(route, concurrency))


def _paired(route, twin, concurrency):
    """Pairs of routes per second of the router and of its twin in interleaved rounds (see bench.pairing),
    the longest loop stall of each and the full collections counted in each side's timed rounds."""
    stalls, collections = {}, {}

    def measure(side):
        if side not in collections:  # the side's untimed warm-up segment
            collections[side], stalls[side] = _FullCollections(), 0.0
            return _round(side, concurrency, _FullCollections())[0]
        rate, stalled = _round(side, concurrency, collections[side])
        stalls[side] = max(stalls[side], stalled)
        return rate

    pairs = pair(measure, route, twin)
    return pairs, (stalls[route], collections[route].count), (stalls[twin], collections[twin].count)


def _models(directory):
    import torch
    from llmrouter.models.mlprouter.router import MLPClassifierNN
    from sklearn.neighbors import KNeighborsClassifier
    from sklearn.svm import SVC

    points = [[float(i), float(i % 3)] for i in range(40)]
    labels = ["low" if i < 20 else "high" for i in range(40)]
    paths = {"knn": os.path.join(directory, "knn.pkl"), "svm": os.path.join(directory, "svm.pkl")}
    with open(paths["knn"], "wb") as stream:
        pickle.dump(KNeighborsClassifier(5).fit(points, labels), stream)
    with open(paths["svm"], "wb") as stream:
        pickle.dump(SVC(kernel="linear").fit(points, labels), stream)
    paths["mlp"] = os.path.join(directory, "mlp.pt")
    torch.manual_seed(0)
    torch.save(MLPClassifierNN(2, [16], 2).state_dict(), paths["mlp"])
    return paths


def _hand_written_estimator(invoker, estimator, config, default_route):
    """What a user writes on scikit-learn directly: embed, predict in a worker thread, apply the threshold."""

    async def route(text):
        vector = await invoker.invoke(text)
        if config.threshold <= 0.0:
            return (await asyncio.to_thread(estimator.predict, [vector]))[0]
        probabilities = (await asyncio.to_thread(estimator.predict_proba, [vector]))[0]
        best = probabilities.argmax()
        return estimator.classes_[best] if probabilities[best] >= config.threshold else default_route

    return route


def _hand_written_network(invoker, network, config, default_route):
    """What a user writes on PyTorch directly: embed, softmax of a no-gradient forward pass in a worker
    thread, the threshold and the class index's route."""
    import torch

    def probabilities(tensor):
        with torch.no_grad():
            return torch.softmax(network(tensor), dim=-1).reshape(-1).tolist()

    async def route(text):
        vector = await invoker.invoke(text)
        scores = await asyncio.to_thread(probabilities, torch.tensor([vector], dtype=torch.float32))
        best = max(range(len(scores)), key=scores.__getitem__)
        return config.idx_to_model.get(best, default_route) if scores[best] >= config.threshold else default_route

    return route


def bench_classifier_routing():
    try:
        import llmrouter  # noqa: F401
    except ModuleNotFoundError:
        print("classifier routing: skipped (the llmrouter extra is not installed)")
        return
    from vorl_pipeline.router import ClassifierRouter
    from vorl_pipeline.router.backend.llmrouter import LLMRouterKNNAdapter
    from vorl_pipeline.router.backend.llmrouter.config import KNNConfig, MLPConfig, SVMConfig

    invoker = _ConstantInvoker([7.0, 1.0])
    routes = {"low", "high", "general"}
    with tempfile.TemporaryDirectory() as directory:
        paths = _models(directory)
        cases = {
            "KNN, threshold 0.5": ClassifierRouter(
                LLMRouterKNNAdapter(paths["knn"], KNNConfig(num_classes=2, threshold=0.5), invoker), "general", routes
            ),
            "SVM": ClassifierRouter.svm(paths["svm"], "general", routes, SVMConfig(num_classes=2), encoder=invoker),
            "MLP (PyTorch), threshold 0.1": ClassifierRouter.mlp(
                paths["mlp"], "general", routes,
                MLPConfig(num_classes=2, input_dim=2, idx_to_model={0: "low", 1: "high"}, hidden_layer_sizes=[16], threshold=0.1),
                encoder=invoker,
            ),
        }
        for name, router in cases.items():
            backend = router.backend
            if name.startswith("MLP"):
                asyncio.run(backend._load_model())
                twin = _hand_written_network(invoker, backend.model, backend.config, "general")
            else:
                twin = _hand_written_estimator(invoker, backend._model, backend.config, "general")
            ours, theirs = asyncio.run(router.route("query")), asyncio.run(twin("query"))
            assert ours == theirs, (name, ours, theirs)  # the same work: the same route
            for concurrency in (1, 8, 64):
                pairs, (our_stall, our_full), (their_stall, their_full) = _paired(router.route, twin, concurrency)
                print(
                    f"classifier routing ({name}), {concurrency:2d} concurrent".ljust(58)
                    + f" {pairs.our_median:6.0f} /s vs {pairs.their_median:6.0f} /s by hand"
                    + f"  throughput ratio {pairs.ratio:5.3f} ({pairs.rounds} paired rounds)"
                    + f"  longest loop stall {our_stall * 1e3:5.1f} ms vs {their_stall * 1e3:5.1f} ms"
                    + f"  full collections {our_full} vs {their_full}"
                )


CASES = [bench_classifier_routing]

if __name__ == "__main__":
    for case in CASES:
        case()
