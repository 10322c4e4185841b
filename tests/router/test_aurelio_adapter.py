"""The Aurelio similarity adapter over the real semantic-router route layer and LocalIndex: eager and
deferred construction, routing of texts and bytes, the deferred build and its lock."""

import asyncio
import logging
import math
import threading

import numpy as np
import pytest
from semantic_router import Route
from semantic_router.index import LocalIndex

from aurelio_fakes import ROUTES, FakeInvoker, KeywordEncoder, png_bytes, vector_of
from vorl_inference.schema import Attachment
from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineValueError
from vorl_pipeline.router.backend.aurelio import AurelioSimilarityAdapter, EMInvokerEncoder
from vorl_pipeline.router.backend.aurelio.bytes_compat_route import BytesCompatRoute
from vorl_pipeline.router.backend.aurelio.index.embedded_local_index import EmbeddedLocalIndex

PNG = png_bytes()
NOT_INITIALISED = (
    "Route layer not initialized: this adapter was constructed with embed_on_init=False (the default when using an "
    "EMInvokerEncoder). Call `await adapter.embed_routes()` once, from within the loop `route()` will run on, before "
    "routing."
)
EAGER_WARNING = "embed_on_init=True with an EMInvokerEncoder may bind its persistent client to the wrong event loop"


def image_routes():
    return {**ROUTES, "images": [PNG]}


def prefilled_index(routes=ROUTES):
    return AurelioSimilarityAdapter._build_index_from_routes(routes, KeywordEncoder())


@pytest.mark.parametrize("threshold", [0.0, 1.0, 0.5])
def test_threshold_bounds_are_accepted(threshold):
    AurelioSimilarityAdapter(KeywordEncoder(), ROUTES, similarity_threshold=threshold)


@pytest.mark.parametrize(("threshold", "shown"), [(1.5, "1.5"), (-0.1, "-0.1"), (math.nan, "nan")])
def test_threshold_outside_the_range_is_refused_before_the_examples(threshold, shown):
    with pytest.raises(PipelineValueError) as raised:
        AurelioSimilarityAdapter(KeywordEncoder(), None, similarity_threshold=threshold)
    assert raised.value.message == (
        f"similarity_threshold must be between 0.0 and 1.0, got {shown}. Pass a threshold between 0.0 and 1.0 and retry."
    )


def test_a_text_threshold_is_the_comparison_type_error():
    with pytest.raises(TypeError):
        AurelioSimilarityAdapter(KeywordEncoder(), ROUTES, similarity_threshold="0.5")


@pytest.mark.parametrize("examples", [None, {}, []])
def test_examples_or_an_index_are_required(examples):
    with pytest.raises(PipelineValueError) as raised:
        AurelioSimilarityAdapter(KeywordEncoder(), examples)
    assert raised.value.message == "At least one of `route_examples` or `index` must be provided. Pass one of them and retry."


@pytest.mark.parametrize("keyword", ["metric", "auto_syncc", "routes"])
def test_unknown_route_layer_keywords_are_a_type_error_naming_them(keyword):
    for encoder in (KeywordEncoder(), FakeInvoker()):  # eager and deferred alike
        with pytest.raises(TypeError, match=repr(keyword)):
            AurelioSimilarityAdapter(encoder, ROUTES, **{keyword: 1})


async def test_accepted_route_layer_keywords_reach_the_route_layer():
    adapter = AurelioSimilarityAdapter(KeywordEncoder(), ROUTES, top_k=2, aggregation="max")
    assert (adapter.route_layer.top_k, adapter.route_layer.aggregation) == (2, "max")
    deferred = AurelioSimilarityAdapter(FakeInvoker(), ROUTES, top_k=3)
    await deferred.embed_routes()
    assert deferred.route_layer.top_k == 3


def test_an_invoker_gives_a_deferred_adapter_that_embedded_nothing():
    invoker = FakeInvoker()
    adapter = AurelioSimilarityAdapter(invoker, ROUTES, similarity_threshold=0.3)
    assert adapter.route_layer is None and adapter._route_examples is ROUTES and invoker.calls == []
    assert isinstance(adapter.encoder, EMInvokerEncoder) and adapter.encoder.score_threshold == 0.3
    assert isinstance(adapter._route_layer_lock, asyncio.Lock)


def test_explicit_eager_embedding_with_an_invoker_warns_and_builds(caplog):
    invoker = FakeInvoker()
    with caplog.at_level(logging.WARNING):
        adapter = AurelioSimilarityAdapter(invoker, ROUTES, embed_on_init=True)
    assert [r.message for r in caplog.records if r.message.startswith(EAGER_WARNING)] and adapter.route_layer
    assert invoker.calls  # the route layer embedded through the blocking call


def test_a_synchronous_encoder_cannot_defer_without_an_index(caplog):
    with pytest.raises(PipelineValueError, match=r"^embed_on_init=False is only supported with an EMInvokerEncoder"):
        AurelioSimilarityAdapter(KeywordEncoder(), ROUTES, embed_on_init=False)
    with caplog.at_level(logging.WARNING):
        adapter = AurelioSimilarityAdapter(KeywordEncoder(), index=prefilled_index(), embed_on_init=False)
    assert adapter.route_layer is not None and not [r for r in caplog.records if EAGER_WARNING in r.message]


def test_an_invoker_with_an_index_builds_eagerly_without_embedding():
    invoker = FakeInvoker()
    adapter = AurelioSimilarityAdapter(invoker, index=prefilled_index())
    assert adapter.route_layer is not None and invoker.calls == []
    assert sorted(route.name for route in adapter.route_layer.routes) == ["billing", "support"]


def test_a_falsy_index_leaves_the_routes_to_the_examples():
    empty = LocalIndex()
    adapter = AurelioSimilarityAdapter(KeywordEncoder(), ROUTES, index=empty)
    assert adapter.route_layer.index is empty and len(empty) == 4


def test_a_route_list_is_handed_over_as_it_is_unless_an_utterance_is_bytes():
    routes = [Route(name="billing", utterances=["invoice"], metadata={"team": "finance"}), Route(name="images", utterances=["x"])]
    assert AurelioSimilarityAdapter._parse_routes(routes, None) is routes
    mixed = [Route(name="billing", utterances=["invoice"], score_threshold=0.9), Route(name="images", utterances=[PNG])]
    converted = AurelioSimilarityAdapter._convert_to_bytes_compat_routes(mixed)
    assert [type(r) for r in converted] == [BytesCompatRoute, BytesCompatRoute]
    assert converted[0].score_threshold is None and converted[1].utterances == [PNG]


@pytest.mark.parametrize("examples", [(Route(name="a", utterances=["x"]),), [{"name": "a"}], None, "billing"])
def test_examples_in_neither_form_are_refused(examples):
    with pytest.raises(PipelineValueError, match="must be either a list of Aurelio Labs Routes or a dictionary"):
        AurelioSimilarityAdapter._parse_routes(examples, None)


def test_an_index_with_routes_takes_precedence_over_the_examples():
    class IndexWithRoutes:
        def __bool__(self):
            return True

        def get_routes(self):
            return {"only": ["one"]}

    assert [r.name for r in AurelioSimilarityAdapter._parse_routes(ROUTES, IndexWithRoutes())] == ["only"]


def test_flattening_and_the_synchronous_index_builder():
    routes = [Route(name="A", utterances=["x", "y"], metadata={"team": "finance"}), Route(name="B", utterances=["z"])]
    shared = routes[0].metadata
    texts, names, metadata = AurelioSimilarityAdapter._flatten_routes(routes)
    assert (texts, names) == (["x", "y", "z"], ["A", "A", "B"])
    assert metadata[0] is shared and metadata[1] is shared and metadata[2] == {}

    encoder = KeywordEncoder()
    index = AurelioSimilarityAdapter._build_index_from_routes({"a": ["invoice", "refund"], "b": ["login", "x"]}, encoder)
    assert encoder.calls == [["invoice", "refund", "login", "x"]]
    assert index.dimensions == 4 and len(index) == 4


async def test_an_eager_adapter_routes_texts_and_image_bytes():
    encoder = KeywordEncoder()
    adapter = AurelioSimilarityAdapter(encoder, image_routes())
    assert [type(r) for r in adapter.route_layer.routes] == [BytesCompatRoute] * 3
    assert await adapter.route("my invoice is wrong") == "billing"
    assert await adapter.route("login broken") == "support"
    assert await adapter.route(png_bytes((0, 0, 255))) == "images"
    assert await adapter.route("the weather") is None
    assert await adapter.route("invoice", route_filter={"support"}) is None
    assert await adapter.embed_routes() is None


async def eager_adapter():
    return AurelioSimilarityAdapter(KeywordEncoder(), ROUTES)


async def deferred_adapter():
    adapter = AurelioSimilarityAdapter(FakeInvoker(), ROUTES)
    await adapter.embed_routes()
    return adapter


async def embedded_index_adapter():
    routes = [Route(name=name, utterances=utterances) for name, utterances in ROUTES.items()]
    index = await EmbeddedLocalIndex.from_routes(routes, KeywordEncoder())
    return AurelioSimilarityAdapter(KeywordEncoder(), index=index, auto_sync="local")


@pytest.mark.parametrize("build", [eager_adapter, deferred_adapter, embedded_index_adapter])
@pytest.mark.parametrize(
    ("route_filter", "selected"),
    [(None, "billing"), (set(), "billing"), ([], "billing"), ({"billing"}, "billing"), ({"support"}, None)],
)
async def test_an_empty_filter_restricts_nothing_on_local_indexes(build, route_filter, selected):
    adapter = await build()
    assert await adapter.route("my invoice is wrong", route_filter=route_filter) == selected


@pytest.mark.parametrize("example", [Attachment.from_bytes(PNG), ("a picture", PNG)], ids=["attachment", "tuple"])
@pytest.mark.parametrize("encoder", [KeywordEncoder, lambda: FakeInvoker()], ids=["dense", "invoker-eager"])
async def test_content_item_examples_build_an_eager_route_layer(example, encoder):
    adapter = AurelioSimilarityAdapter(encoder(), {**ROUTES, "images": [example]}, embed_on_init=True)
    assert [type(r) for r in adapter.route_layer.routes] == [BytesCompatRoute] * 3
    assert adapter.route_layer.routes[2].utterances == [example]
    assert len(adapter.route_layer.index) == 5 and await adapter.route("an invoice") == "billing"


class SyncOnlyEncoder(KeywordEncoder):
    """Says it has no asynchronous call the library's way: its acall raises NotImplementedError."""

    async def acall(self, docs):
        raise NotImplementedError


async def test_an_encoder_without_an_async_call_embeds_in_a_worker_thread():
    threads = []

    class Recording(SyncOnlyEncoder):
        def __call__(self, docs):
            threads.append(threading.get_ident())
            return super().__call__(docs)

    adapter = AurelioSimilarityAdapter(Recording(), ROUTES)
    threads.clear()
    assert await adapter.route("my invoice") == "billing" and await adapter.route(PNG) is None
    assert len(threads) == 2 and threading.get_ident() not in threads


async def test_a_deferred_adapter_builds_once_under_concurrency_and_routes_texts_and_bytes():
    invoker = FakeInvoker(delay=0.01)
    adapter = AurelioSimilarityAdapter(invoker, image_routes())
    with pytest.raises(PipelineRuntimeError) as raised:
        await adapter.route("invoice")
    assert raised.value.message == NOT_INITIALISED and raised.value.__cause__ is None

    await asyncio.gather(*(adapter.embed_routes() for _ in range(5)))
    assert len(invoker.calls) == 1 and len(invoker.calls[0]) == 5
    assert isinstance(invoker.calls[0][4], Attachment)  # raw bytes reach the invoker as an attachment
    index = adapter.route_layer.index
    assert len(index) == 5 and index.dimensions == 4 and PNG in list(index.utterances)
    assert [type(r) for r in adapter.route_layer.routes] == [BytesCompatRoute] * 3
    diff = adapter.route_layer.get_utterance_diff()
    assert adapter.route_layer.auto_sync == "local" and len(diff) == 5 and not [line for line in diff if line[0] in "+-"]

    assert await adapter.route("refund now") == "billing"
    assert await adapter.route(PNG) == "images"
    assert await adapter.route(Attachment.from_bytes(PNG)) == "images"
    assert await adapter.route("password", route_filter={"billing"}) is None
    assert invoker.calls[1:] == [["refund now"], [invoker.calls[2][0]], [invoker.calls[3][0]], ["password"]]
    assert len(index) == 5  # routing adds nothing to the index
    await adapter.embed_routes()
    assert len(invoker.calls) == 5


async def test_routing_failures_are_wrapped_with_their_cause():
    invoker = FakeInvoker()
    adapter = AurelioSimilarityAdapter(invoker, ROUTES)
    await adapter.embed_routes()
    invoker.failure = ConnectionError("model down")
    with pytest.raises(PipelineRuntimeError) as raised:
        await adapter.route("invoice")
    assert raised.value.message == "Semantic routing failed. Check the embedding invoker and the route definitions, then retry."
    assert isinstance(raised.value.__cause__, ConnectionError)


async def test_a_non_text_source_needs_an_invoker_encoder():
    deferred_dense = AurelioSimilarityAdapter(KeywordEncoder(), index=prefilled_index())
    with pytest.raises(PipelineValueError, match="^Non-str or non-bytes input requires an EMInvokerEncoder"):
        await deferred_dense.route(Attachment.from_bytes(PNG))


@pytest.mark.parametrize(
    ("examples", "error"),
    [({"billing": []}, "At least one route with at least one utterance is required"), ("billing", "must be either a list")],
)
async def test_a_failed_build_leaves_the_adapter_deferred_and_the_lock_free(examples, error):
    adapter = AurelioSimilarityAdapter(FakeInvoker(), examples)
    with pytest.raises(PipelineValueError, match=error):
        await adapter.embed_routes()
    assert adapter.route_layer is None and not adapter._route_layer_lock.locked()


async def test_a_failed_embedding_can_be_retried():
    invoker = FakeInvoker(failure=TimeoutError("slow"))
    adapter = AurelioSimilarityAdapter(invoker, ROUTES)
    with pytest.raises(TimeoutError):
        await adapter.embed_routes()
    invoker.failure = None
    await adapter.embed_routes()
    assert await adapter.route("login") == "support" and not adapter._route_layer_lock.locked()


async def test_the_async_index_builder_refuses_an_empty_example_set():
    with pytest.raises(PipelineValueError):
        await AurelioSimilarityAdapter._async_build_index_from_routes([Route(name="a", utterances=[])], EMInvokerEncoder(FakeInvoker()))


class GatedInvoker(FakeInvoker):
    """Answers each call only once another task of the test's loop has let it through: a call that kept the loop
    blocked could never be let through, and one driven on a loop of its own fails awaiting the gate."""

    def __init__(self, loop):
        super().__init__()
        self.loop = loop
        self.gate = None

    async def _invoke(self, contents):
        self.gate = self.loop.create_future()
        await self.gate
        return await super()._invoke(contents)


async def let_through(invoker, passed):
    """Opens every gate the invoker waits at, and counts them, until cancelled."""
    while True:
        await asyncio.sleep(0)
        if invoker.gate is not None and not invoker.gate.done():
            invoker.gate.set_result(None)
            passed.append(len(invoker.calls))


async def test_the_loop_stays_responsive_while_100_routes_are_embedded():
    invoker = GatedInvoker(asyncio.get_running_loop())
    examples = {f"route_{n}": [f"example {n} one", f"example {n} two", "refund" if n % 2 else "login"] for n in range(100)}
    adapter = AurelioSimilarityAdapter(invoker, examples)
    passed = []
    gatekeeper = asyncio.create_task(let_through(invoker, passed))
    await adapter.embed_routes()
    assert passed == [0] and len(invoker.calls) == 1  # one call for the examples, answered while the loop ran
    refund_routes = {f"route_{n}" for n in range(1, 100, 2)}
    for _ in range(20):
        assert await adapter.route("refund please") in refund_routes
    gatekeeper.cancel()
    assert passed == list(range(21))  # and one for each text routed
    assert len(invoker.calls[0]) == 300 and len(adapter.route_layer.index) == 300
