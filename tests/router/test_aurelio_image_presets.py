"""The Aurelio image presets: the domain preset's CLIP encoder and caption index (a tiny local CLIP
model), the multimodal preset's packaged route file, and its guarded download of example images
from an image server on 127.0.0.1 (allow-listed only as "localhost")."""

import asyncio
import logging
import operator
import re
import threading
from typing import Annotated, Any, TypedDict

import numpy as np
import pytest

pytest.importorskip("semantic_router")

import semantic_router.encoders  # noqa: E402
from aurelio_fakes import make_tiny_clip  # noqa: E402
from image_fakes import ALLOWED, BLUE, RED, ImageCLIPEncoder, ImageServer  # noqa: E402
from vorl_datastore.vector_data_store import InMemoryVectorDataStore  # noqa: E402
from vorl_inference.schema import Attachment  # noqa: E402
from vorl_pipeline.router.aurelio_semantic_router import AurelioSemanticRouter  # noqa: E402
from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineValueError  # noqa: E402
from vorl_pipeline.router.backend.aurelio.encoders.clip_encoder import CLIPImageEncoder  # noqa: E402
from vorl_pipeline.router.preset.aurelio import router_image_domain_specific as domain  # noqa: E402
from vorl_pipeline.router.preset.aurelio import router_image_multimodal as multimodal  # noqa: E402
from vorl_pipeline.pipeline.pipeline import Pipeline  # noqa: E402
from vorl_pipeline.router.preset.preset_loader import get_preset  # noqa: E402
from vorl_pipeline.steps.component_step import ComponentStep  # noqa: E402
from vorl_pipeline.router.preset.semantic.image_domain_specific import IMAGE_DOMAIN_SPECIFIC_ROUTES  # noqa: E402

MULTIMODAL_LOGGER = "vorl_pipeline.router.preset.aurelio.router_image_multimodal"
LOCAL_WARNING = "No datastore provided, using local index (not recommended for production)."


@pytest.fixture(scope="module")
def clip_directory(tmp_path_factory):
    pytest.importorskip("transformers")
    return make_tiny_clip(tmp_path_factory.mktemp("tiny_clip"))


@pytest.fixture(scope="module")
def clip(clip_directory):
    return semantic_router.encoders.CLIPEncoder(name=str(clip_directory))


@pytest.fixture(scope="module")
def server():
    running = ImageServer().start()
    yield running
    running.stop()


@pytest.fixture
def requests(server):
    server.requests.clear()
    return server.requests


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == MULTIMODAL_LOGGER and r.levelno == logging.WARNING]


def stored(index):
    return list(zip(index.routes.tolist(), index.utterances.tolist()))


# ---------------------------------------------------------------- domain preset


@pytest.fixture
def clip_factory(monkeypatch, clip):
    """Records the keywords the preset builds its CLIP encoder with and hands out the tiny model."""
    made = []

    def factory(**kwargs):
        made.append(kwargs)
        return clip

    monkeypatch.setattr(domain, "CLIPEncoder", factory)
    return made


def test_the_domain_preset_embeds_every_caption_with_clip_built_by_model_id(clip_factory, clip):
    config = get_preset("aurelio", "image", "domain_specific", encoder="ignored", batch_size=1, data_store=object())
    assert clip_factory == [{"name": "openai/clip-vit-base-patch32"}]
    assert list(config) == ["default_route", "valid_routes", "encoder", "index", "auto_sync"]
    assert config["valid_routes"] == set(IMAGE_DOMAIN_SPECIFIC_ROUTES) and config["default_route"] == "general_image"
    assert config["encoder"] is clip and config["auto_sync"] == "local"
    index = config["index"]
    assert stored(index) == [(route, caption) for route, captions in IMAGE_DOMAIN_SPECIFIC_ROUTES.items() for caption in captions]
    assert index.dimensions == 16 and len(stored(index)) == 71
    assert domain.ROUTES is IMAGE_DOMAIN_SPECIFIC_ROUTES


def test_an_empty_clip_slot_loads_the_projects_encoder_at_call_time(monkeypatch, clip):
    made = []
    monkeypatch.setattr(domain, "CLIPEncoder", None)
    monkeypatch.setattr(semantic_router.encoders, "CLIPEncoder", lambda **kwargs: made.append(kwargs) or clip)
    encoder = domain.get_router_image_domain_specific()["encoder"]
    assert isinstance(encoder, CLIPImageEncoder) and encoder._clip is clip
    assert made == [{"name": "openai/clip-vit-base-patch32"}] and domain.CLIPEncoder is None
    with pytest.raises(TypeError):
        domain.get_router_image_domain_specific("positional")


class DomainState(TypedDict, total=False):
    image: Any
    route: str
    notes: Annotated[list, operator.add]


@pytest.fixture
def domain_router(monkeypatch, clip_directory):
    """The legacy router over the domain preset, its CLIP encoder built over the tiny local model."""
    monkeypatch.setattr(domain, "CLIPEncoder", lambda name: CLIPImageEncoder(name=str(clip_directory)))
    return AurelioSemanticRouter.from_preset("image", "domain_specific")


def test_the_domain_preset_stores_one_unit_vector_per_caption(domain_router):
    layer = domain_router.route_layer
    assert isinstance(layer.encoder, CLIPImageEncoder)
    vectors = np.asarray(layer.index.index)
    assert np.allclose(np.linalg.norm(vectors, axis=1), 1.0)
    caption = IMAGE_DOMAIN_SPECIFIC_ROUTES["chart"][0]
    alone = np.asarray(layer.encoder([caption])[0])
    assert float(vectors[layer.index.utterances.tolist().index(caption)] @ alone) == pytest.approx(1.0)


@pytest.mark.parametrize("image", [RED, Attachment.from_bytes(BLUE)], ids=["png-bytes", "attachment"])
async def test_the_domain_preset_routes_images_inside_a_pipeline(domain_router, saver, image):
    expected = await domain_router.route(image)
    assert expected in IMAGE_DOMAIN_SPECIFIC_ROUTES
    step = ComponentStep("route_image", domain_router, output_state="route", input_map={"source": "image"})
    pipeline = Pipeline([step], state_type=DomainState, checkpointer=saver)
    result = await pipeline.invoke({"image": image, "notes": ["seen"]}, thread_id="images")
    assert result["route"] == expected


# ---------------------------------------------------------------- image download


def test_an_allowed_image_is_downloaded_with_its_type_and_name(server, requests):
    attachment = multimodal._download_image(server.url("/red.png"), **ALLOWED, batch=3)
    assert isinstance(attachment, Attachment)
    assert (attachment.data, attachment.mime_type, attachment.filename) == (RED, "image/png", "red.png")
    moved = multimodal._download_image(server.url("/moved.png"), {"http"}, {"localhost"})
    assert moved.data == BLUE and moved.filename == "blue.png"
    assert requests == ["/red.png", "/moved.png", "/blue.png"]


def test_a_redirect_to_a_host_outside_the_allow_list_is_refused_unfetched(server, requests, caplog):
    with caplog.at_level(logging.WARNING, logger=MULTIMODAL_LOGGER):
        assert multimodal._download_image(server.url("/to-loopback-ip.png"), **ALLOWED) is None
        assert multimodal._download_image(server.url("/to-credentials.png"), **ALLOWED) is None
    assert requests == ["/to-loopback-ip.png", "/to-credentials.png"]
    assert warnings_of(caplog) == [
        f"Skipping image download from disallowed URL: http://127.0.0.1:{server.port}/secret.png "
        f"(redirected from {server.url('/to-loopback-ip.png')})",
        f"Skipping image download from disallowed URL: http://***@localhost:{server.port}/secret.png "
        f"(redirected from {server.url('/to-credentials.png')})",
    ]
    assert "hunter2" not in caplog.text


@pytest.mark.parametrize(
    ("url", "arguments"),
    [
        ("http://localhost:{port}/red.png", {}),  # the defaults: https from two file-hosting hosts only
        ("https://evildl.dropboxusercontent.com/red.png", {}),
        ("https://dl.dropboxusercontent.com.example/red.png", {}),
        ("http://localhost:{port}/red.png", {"allowed_url_schemes": None, "allowed_hostname_suffixes": {"localhost"}}),
        ("http://localhost:{port}/red.png", {"allowed_url_schemes": set(), "allowed_hostname_suffixes": {"localhost"}}),
        ("http://127.0.0.1:{port}/red.png", ALLOWED),
        ("http://localhost:{port}/red.png", {"allowed_url_schemes": {"http"}, "allowed_hostname_suffixes": None}),
        (42, ALLOWED),
    ],
)
def test_refused_urls_are_logged_and_never_fetched(server, requests, caplog, url, arguments):
    url = url.format(port=server.port) if isinstance(url, str) else url
    with caplog.at_level(logging.WARNING, logger=MULTIMODAL_LOGGER):
        assert multimodal._download_image(url, **arguments) is None
    assert warnings_of(caplog) == [f"Skipping image download from disallowed URL: {url}"]
    assert requests == []


@pytest.mark.parametrize("user_part", ["user:hunter2@", "user@", "user:@"])
def test_urls_with_user_information_are_refused_and_logged_masked(caplog, user_part):
    with caplog.at_level(logging.WARNING, logger=MULTIMODAL_LOGGER):
        assert multimodal._download_image(f"https://{user_part}dl.dropboxusercontent.com/red.png") is None
    assert warnings_of(caplog) == ["Skipping image download from disallowed URL: https://***@dl.dropboxusercontent.com/red.png"]


@pytest.mark.parametrize(
    ("path", "reason"),
    [
        ("/page.html", "the response is text/html, not an image"),
        ("/no-type.png", "the response is text/plain, not an image"),
        ("/claims-huge.png", "the image is larger than the limit of"),
        ("/endless.png", "the image is larger than the limit of"),
        ("/missing.png", "HTTP 404 Not Found"),
        ("/no-location.png", "HTTP 302 redirect without a Location header"),
        ("/loop.png", "more than 5 redirects"),
    ],
)
def test_a_failed_download_is_logged_with_its_url_and_gives_none(server, caplog, path, reason):
    with caplog.at_level(logging.WARNING, logger=MULTIMODAL_LOGGER):
        assert multimodal._download_image(server.url(path), **ALLOWED) is None
    (message,) = warnings_of(caplog)
    assert message.startswith(f"Failed to download image from {server.url(path)}: {reason}")


def test_a_closed_port_is_a_failed_download(caplog):
    with caplog.at_level(logging.WARNING, logger=MULTIMODAL_LOGGER):
        assert multimodal._download_image("http://localhost:1/red.png", **ALLOWED) is None
    (message,) = warnings_of(caplog)
    assert message.startswith("Failed to download image from http://localhost:1/red.png: ")


def stalling(released):
    """An image that sends its first byte and the rest only once `released` is set (or much later)."""

    def answer(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "image/png")
        handler.send_header("Content-Length", str(len(RED)))
        handler.end_headers()
        try:
            handler.wfile.write(RED[:1])
            handler.wfile.flush()
            released.wait(30)
            handler.wfile.write(RED[1:])
        except OSError:
            pass

    return answer


def test_a_download_that_outlasts_its_deadline_fails(server, monkeypatch, caplog):
    released = threading.Event()
    monkeypatch.setitem(server.answers, "/drip.png", stalling(released))
    with caplog.at_level(logging.WARNING, logger=MULTIMODAL_LOGGER):
        # the image comes whole only after the call returns: a download that waited for it would not fail
        assert multimodal._download_image(server.url("/drip.png"), **ALLOWED, download_deadline=0.5) is None
    released.set()
    assert warnings_of(caplog) == [f"Failed to download image from {server.url('/drip.png')}: the download did not "
                                   "finish within its deadline of 0.5 seconds"]
    assert multimodal.DEFAULT_DOWNLOAD_DEADLINE_SECONDS == 60


@pytest.mark.parametrize("deadline", [0, -1, "5", True])
def test_the_deadline_must_be_a_positive_number(server, deadline):
    with pytest.raises(PipelineValueError, match="download_deadline must be a positive number of seconds"):
        multimodal._download_image(server.url("/red.png"), **ALLOWED, download_deadline=deadline)


def test_query_strings_and_user_information_are_masked_in_every_warning(server, caplog):
    secret = "?access_token=tok123&sig=sig456"
    with caplog.at_level(logging.WARNING, logger=MULTIMODAL_LOGGER):
        assert multimodal._download_image(server.url("/missing.png" + secret), **ALLOWED) is None
        assert multimodal._download_image("http://user:hunter2@localhost/red.png" + secret) is None
    assert warnings_of(caplog) == [
        f"Failed to download image from {server.url('/missing.png')}?access_token=***&sig=***: HTTP 404 Not Found",
        "Skipping image download from disallowed URL: http://***@localhost/red.png?access_token=***&sig=***",
    ]
    assert not any(word in caplog.text for word in ("tok123", "sig456", "hunter2"))


# ---------------------------------------------------------------- multimodal preset


def test_the_packaged_route_file_names_the_image_routes_without_examples():
    assert multimodal.PACKAGE_ROOT == "vorl_pipeline"
    assert multimodal.UTTERANCES_FILE_PATH == "router/preset/semantic/image_multimodal.yaml"
    assert multimodal.ROUTES_PATH.name == "image_multimodal.yaml" and multimodal.ROUTES_PATH.is_file()
    assert multimodal.DEFAULT_ROUTES == {route: [] for route in IMAGE_DOMAIN_SPECIFIC_ROUTES}
    assert multimodal.DEFAULT_BATCH_SIZE == 10 and multimodal.DEFAULT_ALLOWED_URL_SCHEMES == {"https"}
    assert multimodal.DEFAULT_ALLOWED_HOSTNAME_SUFFIXES == {"www.dropbox.com", "dl.dropboxusercontent.com"}


def test_the_packaged_routes_give_a_clear_error_instead_of_an_empty_router(caplog):
    encoder = ImageCLIPEncoder(lambda docs: [[1.0, 0.0] for _ in docs])
    with caplog.at_level(logging.WARNING, logger=MULTIMODAL_LOGGER):
        with pytest.raises(PipelineRuntimeError, match="the routes hold no example utterance"):
            get_preset("aurelio", "image", "multimodal", encoder=encoder)
    assert warnings_of(caplog) == [LOCAL_WARNING] and encoder.calls == []


@pytest.fixture
def example_routes(monkeypatch, server):
    routes = {
        "general_image": [server.url("/red.png"), server.url("/to-loopback-ip.png")],
        "chart": [server.url("/blue.png"), server.url("/page.html")],
        "table": [],
    }
    monkeypatch.setattr(multimodal, "DEFAULT_ROUTES", routes)
    return routes


def test_the_local_preset_indexes_the_downloaded_images_and_finds_them_again(server, requests, example_routes, clip, caplog):
    encoder = ImageCLIPEncoder(clip)
    with caplog.at_level(logging.WARNING, logger=MULTIMODAL_LOGGER):
        config = get_preset("aurelio", "image", "multimodal", encoder=encoder, batch_size=1, **ALLOWED)
    assert warnings_of(caplog)[0] == LOCAL_WARNING
    assert [m.split(": ")[0] for m in warnings_of(caplog)[1:]] == ["Skipping image download from disallowed URL",
                                                                    "Failed to download image from " + server.url("/page.html")]
    assert "/secret.png" not in requests
    assert config["valid_routes"] == {"general_image", "chart", "table"} and config["encoder"] is encoder
    index = config["index"]
    assert stored(index) == [("general_image", server.url("/red.png")), ("chart", server.url("/blue.png"))]
    assert all(isinstance(doc, Attachment) for call in encoder.calls for doc in call)  # never a URL's text
    assert index.dimensions == 16
    for image, route in [(RED, "general_image"), (BLUE, "chart")]:
        vector = np.array(encoder([Attachment.from_bytes(image)])).reshape(-1)
        scores, routes = index.query(vector, top_k=1)
        assert routes == [route] and scores[0] == pytest.approx(1.0)


async def test_the_legacy_router_routes_images_through_the_preset(example_routes, clip):
    preset_kwargs = {"encoder": ImageCLIPEncoder(clip), "batch_size": 1, **ALLOWED}
    router = AurelioSemanticRouter.from_preset("image", "multimodal", preset_kwargs=preset_kwargs)
    assert router.valid_routes == {"general_image", "chart", "table"}
    assert [await router.route(RED), await router.route(BLUE)] == ["general_image", "chart"]


def test_the_five_named_parameters_may_be_given_by_position(server, example_routes, caplog):
    encoder = ImageCLIPEncoder(lambda docs: [[1.0, float(len(docs))] for _ in docs])
    with caplog.at_level(logging.INFO):
        config = multimodal.get_router_image_multimodal(encoder, None, 3, {"http"}, {"localhost"})
    assert [len(call) for call in encoder.calls] == [2]  # the two images of the first batch
    assert [r.getMessage() for r in caplog.records if r.getMessage().startswith("Processed batch")] == [
        "Processed batch 1/2", "Processed batch 2/2"]
    assert len(stored(config["index"])) == 2


@pytest.mark.parametrize("keyword", ["routes_dict", "prepare_fn"])
def test_the_routes_and_the_download_step_cannot_be_replaced(keyword):
    with pytest.raises(TypeError, match=re.escape(f"got multiple values for keyword argument '{keyword}'")):
        multimodal.get_router_image_multimodal(ImageCLIPEncoder(len), **{keyword: None})


def test_the_store_preset_downloads_only_what_the_store_lacks(server, requests, example_routes, monkeypatch, caplog):
    store = InMemoryVectorDataStore()
    encoder = ImageCLIPEncoder(lambda docs: [[1.0, float(isinstance(doc, str))] for doc in docs])
    with caplog.at_level(logging.WARNING, logger=MULTIMODAL_LOGGER):
        config = get_preset("aurelio", "image", "multimodal", encoder=encoder, data_store=store, **ALLOWED)
    assert LOCAL_WARNING not in warnings_of(caplog)
    assert config["index"].index is store and asyncio.run(store.get_size()) == 2
    assert sorted(requests) == ["/blue.png", "/page.html", "/red.png", "/to-loopback-ip.png"]

    # the examples that failed are tried again; the stored ones are neither fetched nor written again
    requests.clear()
    again = ImageCLIPEncoder(len)
    get_preset("aurelio", "image", "multimodal", encoder=again, data_store=store, **ALLOWED)
    assert sorted(requests) == ["/page.html", "/to-loopback-ip.png"]
    assert again.calls == [] and asyncio.run(store.get_size()) == 2

    monkeypatch.setattr(multimodal, "DEFAULT_ROUTES", {"general_image": [server.url("/red.png")], "chart": [server.url("/blue.png")]})
    requests.clear()
    get_preset("aurelio", "image", "multimodal", encoder=again, data_store=store, **ALLOWED)
    assert requests == [] and again.calls == [] and asyncio.run(store.get_size()) == 2


def store_records(store):
    return [(c.metadata["sr_route"], c.metadata["sr_utterance"]) for c in asyncio.run(store.query_by_field(None))]


def test_a_failed_example_is_never_stored_as_text_and_is_fetched_again_on_the_next_build(server, requests, monkeypatch, clip):
    red, flaky = server.url("/red.png"), server.url("/flaky.png")
    monkeypatch.setattr(multimodal, "DEFAULT_ROUTES", {"general_image": [red], "chart": [flaky]})
    store = InMemoryVectorDataStore()
    encoder = ImageCLIPEncoder(clip)
    preset_kwargs = {"encoder": encoder, "data_store": store, **ALLOWED}
    first = AurelioSemanticRouter.from_preset("image", "multimodal", preset_kwargs=preset_kwargs)  # flaky: 404
    assert store_records(store) == [("general_image", red)]
    assert flaky not in [doc for call in encoder.calls for doc in call]
    assert first.route_layer.index.index is store

    monkeypatch.setitem(server.answers, "/flaky.png", lambda h: server._send(h, BLUE, "image/png"))
    requests.clear()
    again = AurelioSemanticRouter.from_preset("image", "multimodal", preset_kwargs=preset_kwargs)
    assert requests == ["/flaky.png"]
    assert sorted(store_records(store)) == [("chart", flaky), ("general_image", red)]
    (image_vector,) = encoder([Attachment.from_bytes(BLUE)])
    (text_vector,) = encoder([flaky])
    (image_hit,) = asyncio.run(store.query_by_vector(image_vector, top_k=1))
    assert image_hit.metadata["sr_route"] == "chart" and image_hit.score == pytest.approx(1.0)
    assert all(hit.score < 0.999 for hit in asyncio.run(store.query_by_vector(text_vector, top_k=2)))
    assert asyncio.run(again.route(BLUE)) == "chart"


def test_the_packaged_routes_over_an_empty_store_are_refused_without_the_local_warning(caplog):
    with caplog.at_level(logging.WARNING, logger=MULTIMODAL_LOGGER):
        with pytest.raises(PipelineRuntimeError, match="the routes hold no example utterance"):
            get_preset("aurelio", "image", "multimodal", encoder=ImageCLIPEncoder(len), data_store=InMemoryVectorDataStore())
    assert warnings_of(caplog) == []
