"""AurelioSemanticRouter: construction from routes and indexes, route selection, the deprecation
marks, and the file and preset constructors."""

import asyncio
import io
import json
import logging
import threading

import pytest
import yaml
from PIL import Image
from semantic_router import Route
from semantic_router.encoders.base import DenseEncoder
from semantic_router.index import LocalIndex
from semantic_router.routers import SemanticRouter
from semantic_router.schema import RouteChoice
from vorl_datastore.vector_data_store import InMemoryVectorDataStore
from vorl_inference.schema import Attachment

import vorl_pipeline.router as router_package
import vorl_pipeline.router.aurelio_semantic_router as legacy_package
import vorl_pipeline.router.aurelio_semantic_router.aurelio_semantic_router as router_module
from aurelio_fakes import ROUTES, KeywordEncoder, png_bytes, vector_of
from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.router.aurelio_semantic_router import AurelioSemanticRouter
from vorl_pipeline.router.aurelio_semantic_router.index import VectorStoreAdapterIndex
from vorl_pipeline.router.backend.aurelio.bytes_compat_route import BytesCompatRoute

VALID = {"billing", "support", "other"}
LOGGER = "vorl_pipeline.router.aurelio_semantic_router.aurelio_semantic_router"
AT_LEAST_ONE = "At least one of `routes` or `index` must be provided. Pass one of them and retry."
FORMAT = ("If provided, the `routes` parameter must be either a list of Aurelio Labs Routes or a dictionary mapping "
          "from route names to the list of samples for the route. Pass routes in this format and retry.")
NOTICE = "is deprecated since version 0.5 and will be removed in version 0.6."
INIT_DETAILS = "Use SemanticRouter.aurelio() from vorl_pipeline.router.semantic_router instead."
PRESET_DETAILS = ("Use SemanticRouter.from_preset(backend_type=BackendType.AURELIO) from "
                  "vorl_pipeline.router.semantic_router instead.")
FILE_DETAILS = ("Use SemanticRouter.from_file(backend_type=BackendType.AURELIO) from "
                "vorl_pipeline.router.semantic_router instead.")


def filled_store():
    store = InMemoryVectorDataStore()
    VectorStoreAdapterIndex(index=store).add(
        embeddings=[vector_of(u) for u in ["invoice", "password"]], routes=["billing", "support"],
        utterances=["invoice question", "reset password"])
    return store


def test_the_packages_hand_out_the_router_class():
    assert router_package.AurelioSemanticRouter is legacy_package.AurelioSemanticRouter is router_module.AurelioSemanticRouter
    assert "AurelioSemanticRouter" not in vars(legacy_package)
    assert router_module.BaseRouter in AurelioSemanticRouter.__bases__ and len(AurelioSemanticRouter.__bases__) == 1


async def test_routes_through_a_local_index():
    router = AurelioSemanticRouter("other", VALID, KeywordEncoder(), ROUTES)
    layer = router.route_layer
    assert isinstance(layer, SemanticRouter) and isinstance(layer.index, LocalIndex) and layer.auto_sync == "local"
    assert [route.name for route in layer.routes] == ["billing", "support"] and router.output_analytics is False
    assert await router.route("my invoice") == "billing" and await router.route("login fails") == "support"
    assert await router.route("weather today") == "other"
    assert await router._run(source="refund") == "billing"


async def test_routes_through_a_vector_store_index_it_never_writes():
    store = InMemoryVectorDataStore()
    first = AurelioSemanticRouter("other", VALID, KeywordEncoder(), ROUTES, VectorStoreAdapterIndex(index=store))
    assert await store.get_size() == 0 and first.route_layer.auto_sync == "local"
    VectorStoreAdapterIndex(index=store).add(
        embeddings=[vector_of(u) for _, us in ROUTES.items() for u in us],
        routes=[name for name, us in ROUTES.items() for _ in us], utterances=[u for us in ROUTES.values() for u in us])
    assert await first.route("password please") == "support"
    reopened = AurelioSemanticRouter("other", VALID, KeywordEncoder(), index=VectorStoreAdapterIndex(index=store))
    assert await store.get_size() == 4
    assert {r.name: sorted(r.utterances) for r in reopened.route_layer.routes} == {
        "billing": ["invoice question", "refund please"], "support": ["login fails", "reset password"]}
    assert await reopened.route("an invoice") == "billing" and await reopened.route("nothing") == "other"
    # The filter reaches the store's hits: without the billing examples an invoice matches nothing.
    assert await reopened.route("an invoice", route_filter={"support", "other"}) == "other"


@pytest.mark.parametrize(
    ("routes", "index", "message"),
    [
        (None, None, AT_LEAST_ONE),
        ([], None, AT_LEAST_ONE),
        ({}, None, AT_LEAST_ONE),
        (None, "empty", AT_LEAST_ONE),
        ((Route(name="billing", utterances=["a"]),), None, FORMAT),
        ([Route(name="billing", utterances=["a"]), {"name": "support"}], None, FORMAT),
        ("billing", None, FORMAT),
        ({"x": ["a"], "billing": ["b"]}, None, "Invalid routes found: {'x'}. Use only routes that are defined in the router."),
    ],
)
def test_construction_refuses_routes_it_cannot_use(routes, index, message):
    index = VectorStoreAdapterIndex(index=InMemoryVectorDataStore()) if index == "empty" else index
    with pytest.raises(PipelineValueError) as refused:
        AurelioSemanticRouter("billing", VALID, KeywordEncoder(), routes, index)
    assert refused.value.args == (message,)


def test_a_default_route_outside_the_valid_routes_is_refused_first():
    class Untouchable:
        def __len__(self):
            raise AssertionError("the index was looked at")

    with pytest.raises(PipelineValueError, match="The provided default route 'nope' is not in the valid routes"):
        AurelioSemanticRouter("nope", VALID, KeywordEncoder(), ("malformed",), Untouchable())


def test_a_usable_index_wins_over_routes_that_are_not_even_checked():
    index = VectorStoreAdapterIndex(index=filled_store())
    router = AurelioSemanticRouter("other", VALID, KeywordEncoder(), ("not", "routes"), index)
    assert router.route_layer.index is index
    assert [(r.name, r.utterances) for r in router.route_layer.routes] == [
        ("billing", ["invoice question"]), ("support", ["reset password"])]


def test_routes_are_used_beside_an_index_of_length_zero_and_an_empty_index_listing():
    empty = VectorStoreAdapterIndex(index=InMemoryVectorDataStore())
    router = AurelioSemanticRouter("other", VALID, KeywordEncoder(), {"billing": ["invoice"], "other": []}, empty)
    assert router.route_layer.index is empty
    assert [(r.name, r.utterances) for r in router.route_layer.routes] == [("billing", ["invoice"]), ("other", [])]
    with pytest.raises(PipelineValueError, match="Invalid routes found"):
        AurelioSemanticRouter("other", VALID, KeywordEncoder(), {"nope": ["x"]},
                              VectorStoreAdapterIndex(index=InMemoryVectorDataStore()))

    listed_nothing = VectorStoreAdapterIndex(index=filled_store())
    listed_nothing.set_local_routes([])
    router = AurelioSemanticRouter("other", VALID, KeywordEncoder(), index=listed_nothing)
    assert router.route_layer.routes == [] and router.route_layer.index is listed_nothing


def test_parsing_keeps_the_callers_list():
    router = AurelioSemanticRouter("other", VALID, KeywordEncoder(), ROUTES)
    given = [Route(name="support", utterances=["x"])]
    assert router._parse_routes(given, None) is given


def test_one_bytes_utterance_makes_every_route_bytes_compatible():
    image = png_bytes()
    routes = [Route(name="billing", utterances=["invoice"], description="money", metadata={"team": "a"}),
              Route(name="other", utterances=["text", image])]
    # auto_sync=None: LocalIndex cannot store a text after bytes; the conversion is what counts here.
    router = AurelioSemanticRouter("other", VALID, KeywordEncoder(), routes, auto_sync=None)
    converted = router.route_layer.routes
    assert all(type(route) is BytesCompatRoute for route in converted)
    assert [(r.name, r.utterances, r.description, r.metadata) for r in converted] == [
        ("billing", ["invoice"], None, {}), ("other", ["text", image], None, {})]
    assert routes[0].metadata == {"team": "a"} and router.route_layer._get_hash().value


@pytest.mark.parametrize("example", [("caption", b"raw"), Attachment.from_bytes(png_bytes())],
                         ids=["tuple-with-bytes", "attachment"])
def test_content_item_examples_are_hashed_by_the_route_layer(example):
    routes = [Route(name="other", utterances=[example]), Route(name="billing", utterances=["invoice question"])]
    router = AurelioSemanticRouter("other", VALID, KeywordEncoder(), routes)
    assert [type(route) for route in router.route_layer.routes] == [BytesCompatRoute, BytesCompatRoute]
    assert router.route_layer.routes[0].utterances == [example]
    json.dumps(router.route_layer.to_config().to_dict())


def test_further_keywords_go_to_the_route_layer():
    router = AurelioSemanticRouter("other", VALID, KeywordEncoder(), ROUTES, top_k=2, aggregation="max")
    assert (router.route_layer.top_k, router.route_layer.aggregation) == (2, "max")
    with pytest.raises(TypeError):
        AurelioSemanticRouter("other", VALID, KeywordEncoder(), ROUTES, not_a_setting=1)


class FakeLayer:
    """A route layer that answers a fixed choice and records how it was called."""

    def __init__(self, encoder, name):
        self.encoder = encoder
        self.name = name
        self.calls = []

    def __call__(self, **kwargs):
        self.calls.append((kwargs, threading.get_ident()))
        if isinstance(self.name, Exception):
            raise self.name
        return RouteChoice(name=self.name)


class AsyncEncoder(KeywordEncoder):
    threads: list = []

    def __call__(self, docs):
        raise AssertionError("the blocking call was used")

    async def acall(self, docs):
        self.threads.append(threading.get_ident())
        return [vector_of(doc) for doc in docs]


class RecordingEncoder(KeywordEncoder):
    threads: list = []

    def __call__(self, docs):
        self.threads.append(threading.get_ident())
        return super().__call__(docs)


@pytest.fixture
def make_router():
    def make(encoder=None, name="support"):
        router = AurelioSemanticRouter("other", VALID, KeywordEncoder(), ROUTES)
        router.route_layer = FakeLayer(encoder or RecordingEncoder(calls=[], threads=[]), name)
        return router

    return make


@pytest.mark.parametrize(
    ("encoder", "on_loop_thread"),
    [(AsyncEncoder(calls=[], threads=[]), True), (RecordingEncoder(calls=[], threads=[]), False)],
    ids=["async-call", "blocking-call"],
)
async def test_selection_encodes_once_then_asks_the_layer_off_the_loop(make_router, encoder, on_loop_thread):
    router = make_router(encoder)
    source = b"\x89PNG image"
    assert await router._select_route(source) == "support"
    loop_thread = threading.get_ident()
    assert (encoder.threads == [loop_thread]) is on_loop_thread and len(encoder.threads) == 1
    (kwargs, layer_thread), = router.route_layer.calls
    assert set(kwargs) == {"vector", "route_filter"} and kwargs["vector"] == [vector_of(source)]
    assert kwargs["route_filter"] is None and layer_thread != loop_thread


@pytest.mark.parametrize(
    ("route_filter", "reaches"),
    [(["support", "other"], {"support", "other"}), (frozenset({"support"}), {"support"}), (set(), set()), (None, None)],
)
async def test_the_route_filter_reaches_the_layer_as_a_set(make_router, route_filter, reaches):
    router = make_router()
    await router._select_route("q", route_filter)
    received = router.route_layer.calls[0][0]["route_filter"]
    assert received == reaches and (type(received) is set or received is None)
    if route_filter == set():
        assert received is route_filter


@pytest.mark.parametrize(("name", "selected", "routed"), [(None, "other", "other"), ("", "other", "other"),
                                                          ("support", "support", "support"),
                                                          ("elsewhere", "elsewhere", "other")])
async def test_a_missing_or_unknown_choice_ends_at_the_default_route(make_router, name, selected, routed, caplog):
    router = make_router(name=name)
    assert await router._select_route("q") == selected
    with caplog.at_level(logging.WARNING, logger="AurelioSemanticRouter"):
        assert await router.route("q") == routed
    assert any("Falling back to the default route" in m for m in caplog.messages) is (selected != routed)


async def test_errors_of_the_encoder_and_the_layer_pass_unchanged(make_router):
    class Failing(KeywordEncoder):
        def __call__(self, docs):
            raise ConnectionError("encoder down")

    with pytest.raises(ConnectionError, match="encoder down"):
        await make_router(Failing()).route("q")
    with pytest.raises(LookupError, match="layer broke"):
        await make_router(name=LookupError("layer broke")).route("q")


async def test_overlapping_selections_each_get_their_answer():
    router = AurelioSemanticRouter("other", VALID, KeywordEncoder(), ROUTES)
    answers = await asyncio.gather(*(router.route(text) for text in ["invoice", "password", "x"] * 5))
    assert answers == ["billing", "support", "other"] * 5


def deprecation_notices(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and NOTICE in r.getMessage()]


def test_the_constructor_is_marked_deprecated(caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        AurelioSemanticRouter("other", VALID, KeywordEncoder(), ROUTES)
    assert deprecation_notices(caplog) == [f"AurelioSemanticRouter.__init__ {NOTICE} {INIT_DETAILS}"]


@pytest.fixture
def auto_encoder(monkeypatch):
    """The library's encoder factory, answering keyword encoders."""
    import semantic_router.encoders

    class FakeAutoEncoder:
        def __init__(self, type, name):
            self.model = KeywordEncoder(name=name)

    monkeypatch.setattr(semantic_router.encoders, "AutoEncoder", FakeAutoEncoder)


LAYER_FILE = {"encoder_type": "huggingface", "encoder_name": "from-file",
              "routes": [{"name": "billing", "utterances": ["invoice question"]},
                         {"name": "elsewhere", "utterances": ["reset password"]}]}


@pytest.mark.parametrize("suffix", [".json", ".yaml"])
async def test_from_file_loads_the_layer_and_nothing_checks_its_routes(tmp_path, auto_encoder, suffix, caplog):
    path = tmp_path / f"router{suffix}"
    path.write_text(json.dumps(LAYER_FILE) if suffix == ".json" else yaml.safe_dump(LAYER_FILE), encoding="utf-8")

    class Own(AurelioSemanticRouter):
        pass

    with caplog.at_level(logging.WARNING, logger=LOGGER):
        router = Own.from_file("other", VALID, str(path))
    assert type(router) is Own and router.route_layer.encoder.name == "from-file"
    assert deprecation_notices(caplog) == [f"AurelioSemanticRouter.from_file {NOTICE} {FILE_DETAILS}"]
    assert await router.route("invoice") == "billing"
    assert await router.route("password") == "other"


@pytest.mark.parametrize("name", ["router.yml", "router.JSON", "router.json.bak", "router"])
def test_from_file_accepts_only_the_two_suffixes(tmp_path, name):
    path = str(tmp_path / name)
    with pytest.raises(PipelineValueError) as refused:
        AurelioSemanticRouter.from_file("other", VALID, path)
    assert refused.value.args == (f"Unsupported file extension: '{path}'. The extension must be either '.json' or "
                                  "'.yaml'. Use a file with one of these extensions.",)
    with pytest.raises(PipelineValueError, match="The provided default route 'nope'"):
        AurelioSemanticRouter.from_file("nope", VALID, path)


def test_from_file_takes_no_further_arguments(tmp_path):
    with pytest.raises(TypeError):
        AurelioSemanticRouter.from_file("other", VALID, str(tmp_path / "r.json"), encoder=KeywordEncoder())


@pytest.fixture
def preset(monkeypatch):
    """get_preset of the router module, answering a fixed configuration and recording its calls."""
    calls = []
    answer = {"default_route": "other", "valid_routes": VALID, "encoder": KeywordEncoder(), "routes": ROUTES,
              "auto_sync": "local"}

    def get_preset(*args, **kwargs):
        calls.append((args, kwargs))
        return answer

    monkeypatch.setattr(router_module, "get_preset", get_preset)
    return calls


@pytest.mark.parametrize(("preset_kwargs", "passed"), [(None, {}), ({}, {}), ({"batch_size": 3}, {"batch_size": 3})])
async def test_from_preset_builds_the_class_from_the_preset_configuration(preset, preset_kwargs, passed, caplog):
    class Own(AurelioSemanticRouter):
        pass

    with caplog.at_level(logging.WARNING, logger=LOGGER):
        router = Own.from_preset("image", "multimodal", preset_kwargs, top_k=3)
    assert preset == [(("aurelio", "image", "multimodal"), passed)]
    assert type(router) is Own and router.route_layer.top_k == 3 and await router.route("invoice") == "billing"
    assert deprecation_notices(caplog) == [f"AurelioSemanticRouter.from_preset {NOTICE} {PRESET_DETAILS}",
                                           f"AurelioSemanticRouter.__init__ {NOTICE} {INIT_DETAILS}"]


def test_from_preset_cannot_override_the_preset(preset):
    with pytest.raises(TypeError, match="multiple values for keyword argument 'auto_sync'"):
        AurelioSemanticRouter.from_preset("image", "multimodal", auto_sync=None)


def test_from_preset_refuses_a_result_that_is_not_a_mapping(monkeypatch):
    monkeypatch.setattr(router_module, "get_preset", lambda *args, **kwargs: [("default_route", "other")])
    with pytest.raises(TypeError, match="mapping"):
        AurelioSemanticRouter.from_preset("image", "multimodal")


def test_from_preset_passes_the_registry_error_unchanged():
    with pytest.raises(PipelineValueError) as refused:
        AurelioSemanticRouter.from_preset("image", "no_such_preset")
    message = str(refused.value.args[0])
    assert message.startswith("Preset not found for key: ") and message.endswith(". Use a key of an available preset.")


class ColorEncoder(DenseEncoder):
    """Images embed as their colour; texts (the preset's sample of a URL) as a fourth axis."""

    name: str = "color-encoder"
    score_threshold: float = 0.9
    calls: list = []

    def __call__(self, docs):
        self.calls.append(list(docs))
        return [self.embed(doc) for doc in docs]

    @staticmethod
    def embed(doc):
        if isinstance(doc, str):
            return [0.0, 0.0, 0.0, 1.0]
        data = doc.data if isinstance(doc, Attachment) else doc
        red, green, blue = Image.open(io.BytesIO(data)).convert("RGB").getpixel((0, 0))
        return [red / 255, green / 255, blue / 255, 0.0]


SHADES = {"chart": (200, 30, 30), "table": (30, 200, 30)}


@pytest.fixture
def image_examples(monkeypatch):
    """The multimodal preset over two example images, fetched by a fake download that records its URLs."""
    from vorl_pipeline.router.preset.aurelio import router_image_multimodal as multimodal

    monkeypatch.setattr(multimodal, "DEFAULT_ROUTES", {"general_image": [], "chart": ["https://img.example.com/chart.png"],
                                                       "table": ["https://img.example.com/table.png"]})
    downloads = []

    def download(url, **kwargs):
        downloads.append(url)
        return Attachment.from_bytes(png_bytes(SHADES[url.rsplit("/", 1)[1].split(".")[0]]))

    monkeypatch.setattr(multimodal, "_download_image", download)
    return downloads


@pytest.mark.parametrize("with_store", [False, True], ids=["local-index", "vector-store"])
async def test_the_multimodal_image_preset_routes(image_examples, with_store):
    encoder = ColorEncoder(calls=[])
    store = InMemoryVectorDataStore() if with_store else None
    preset_kwargs = {"encoder": encoder} | ({"data_store": store} if with_store else {})
    router = AurelioSemanticRouter.from_preset("image", "multimodal", preset_kwargs=preset_kwargs)
    index_type = VectorStoreAdapterIndex if with_store else LocalIndex
    assert type(router.route_layer.index) is index_type and router.default_route == "general_image"
    assert sorted(image_examples) == ["https://img.example.com/chart.png", "https://img.example.com/table.png"]
    assert await router.route(png_bytes(SHADES["chart"])) == "chart"
    assert await router.route(png_bytes(SHADES["table"])) == "table"
    assert await router.route(png_bytes((30, 30, 200))) == "general_image"
    if with_store:
        assert await store.get_size() == 2
        again = AurelioSemanticRouter.from_preset("image", "multimodal", preset_kwargs=preset_kwargs)
        assert await store.get_size() == 2 and len(image_examples) == 2
        assert await again.route(png_bytes(SHADES["table"])) == "table"
