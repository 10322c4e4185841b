"""The Aurelio adapter's file and preset constructors: route-layer files as data (for the legacy
router's file constructor too), the preset table, the CLIP fallback (a fake in place of the library's
CLIP, and a tiny real CLIP model)."""

import json
import logging
from pathlib import Path

import numpy as np
import pytest
import yaml
from semantic_router.index import LocalIndex

import vorl_pipeline.router.backend.aurelio.aurelio_adapter as adapter_module
from aurelio_fakes import FakeInvoker, KeywordEncoder, make_tiny_clip, png_bytes, vector_of
from router_fakes import import_if_built
from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.router.aurelio_semantic_router import AurelioSemanticRouter
from vorl_pipeline.router.backend.aurelio import AurelioSimilarityAdapter, EMInvokerEncoder
from vorl_pipeline.router.backend.aurelio.encoders.clip_encoder import CLIPImageEncoder
from vorl_pipeline.router.preset.semantic.image_domain_specific import IMAGE_DOMAIN_SPECIFIC_ROUTES
from vorl_pipeline.router.schema import ModalityType

FALLBACK_WARNING = "No `encoder` or `model_id` provided, falling back to CLIPEncoder."
LAYER_CONFIG = {
    "encoder_type": "huggingface",
    "encoder_name": "local-model",
    "routes": [
        {"name": "billing", "utterances": ["invoice question", "Rückerstattung refund"]},
        {"name": "support", "utterances": ["reset password"], "metadata": {"team": "it"}},
    ],
}
PREFIX = "No preset found for modality: "


@pytest.fixture
def auto_encoder(monkeypatch):
    """The library's encoder factory, answering keyword encoders and recording what it was asked for."""
    import semantic_router.encoders

    asked = []

    class FakeAutoEncoder:
        def __init__(self, type, name):
            asked.append((type, name))
            self.model = KeywordEncoder(name=name)

    monkeypatch.setattr(semantic_router.encoders, "AutoEncoder", FakeAutoEncoder)
    return asked


def write(path, config, bom=False):
    text = json.dumps(config, ensure_ascii=False) if path.suffix == ".json" else yaml.safe_dump(config, allow_unicode=True)
    path.write_bytes(("\ufeff" if bom else "").encode() + text.encode("utf-8"))
    return str(path)


@pytest.mark.parametrize(("name", "bom"), [("router.json", False), ("router.yaml", False), ("router.json", True)])
async def test_from_file_builds_a_routing_layer_whose_index_holds_the_routes(tmp_path, auto_encoder, name, bom):
    given = KeywordEncoder(name="unused")
    adapter = AurelioSimilarityAdapter.from_file(write(tmp_path / name, LAYER_CONFIG, bom), given, auto_sync=None)
    assert auto_encoder == [("huggingface", "local-model")]
    assert adapter.encoder is adapter.route_layer.encoder and adapter.encoder.name == "local-model"
    assert set(vars(adapter)) == {"_logger", "route_layer", "encoder"}
    assert len(adapter.route_layer.index) == 3 and "Rückerstattung refund" in list(adapter.route_layer.index.utterances)
    assert await adapter.embed_routes() is None
    assert await adapter.route("my refund") == "billing" and await adapter.route("password?") == "support"


@pytest.mark.parametrize("name", ["router.yml", "ROUTER.JSON", "router.json.bak", "router"])
def test_from_file_accepts_only_the_two_suffixes(tmp_path, name):
    with pytest.raises(PipelineValueError) as raised:
        AurelioSimilarityAdapter.from_file(str(tmp_path / name), KeywordEncoder())
    path = str(tmp_path / name)
    assert raised.value.message == (
        f"Unsupported file extension: {path!r}. The extension must be either '.json' or '.yaml'. Use a file with one "
        "of these extensions."
    )


def test_from_file_needs_the_encoder_argument(tmp_path):
    with pytest.raises(TypeError):
        AurelioSimilarityAdapter.from_file(str(tmp_path / "router.json"))


@pytest.mark.parametrize(
    ("change", "error"),
    [
        ({"encoder_type": "openai"}, "Unsupported encoder_type 'openai'"),
        ({"encoder_type": "litellm"}, "Unsupported encoder_type 'litellm'"),
        ({"routes": [{"name": "x", "utterances": ["a"], "llm": {"module": "os", "class": "getcwd", "model": "m"}}]},
         "Route 'x' of the route-layer file .* names an llm"),
        ({"routes": "billing"}, "must be a mapping with encoder_type, encoder_name and a list of route mappings"),
    ],
)
@pytest.mark.parametrize("load", [lambda path: AurelioSimilarityAdapter.from_file(path, KeywordEncoder()),
                                  lambda path: AurelioSemanticRouter.from_file("billing", {"billing", "support"}, path)],
                         ids=["adapter", "legacy-router"])
def test_route_layer_files_are_data(tmp_path, auto_encoder, change, error, load):
    path = write(tmp_path / "router.yaml", {**LAYER_CONFIG, **change})
    with pytest.raises(PipelineValueError, match=error):
        load(path)
    assert auto_encoder == []  # refused before any encoder is built


def test_a_file_that_is_not_a_mapping_is_refused(tmp_path, auto_encoder):
    path = tmp_path / "router.yaml"
    path.write_text("- a\n- b\n", encoding="utf-8")
    with pytest.raises(PipelineValueError, match="must be a mapping"):
        AurelioSimilarityAdapter.from_file(str(path), KeywordEncoder())
    with pytest.raises(FileNotFoundError):
        AurelioSimilarityAdapter.from_file(str(tmp_path / "missing.json"), KeywordEncoder())


def test_from_preset_without_a_preset_or_routes_names_the_combinations():
    for modality, preset_name in [("image", "other"), ("text", "domain_specific"), (ModalityType.IMAGE, "Domain_Specific"),
                                  ("image", "domain-specific")]:
        with pytest.raises(PipelineValueError) as raised:
            AurelioSimilarityAdapter.from_preset(preset_name, modality=modality, encoder=KeywordEncoder())
        message = raised.value.message
        assert message.startswith(f"{PREFIX}{ModalityType(modality).value}, preset_name: {preset_name}. Supported (modality, preset_name) combinations: ")
        assert "domain_specific" in message and message.endswith(". Provide explicit `routes` for custom presets.")


@pytest.mark.parametrize("modality", ["IMAGE", "audio"])
def test_from_preset_refuses_an_unknown_modality_first(modality):
    with pytest.raises(ValueError) as raised:
        AurelioSimilarityAdapter.from_preset("domain_specific", modality=modality, routes={"a": ["x"]}, encoder=KeywordEncoder())
    assert not isinstance(raised.value, PipelineValueError)


async def test_from_preset_embeds_the_preset_table_in_one_call(caplog):
    encoder = KeywordEncoder()
    with caplog.at_level(logging.WARNING):
        adapter = AurelioSimilarityAdapter.from_preset("domain_specific", routes={}, encoder=encoder)
    count = sum(len(utterances) for utterances in IMAGE_DOMAIN_SPECIFIC_ROUTES.values())
    assert count == 71 and [len(call) for call in encoder.calls] == [71]
    assert adapter.route_layer is not None and len(adapter.route_layer.index) == 71
    assert not [r for r in caplog.records if FALLBACK_WARNING in r.message]


def test_from_preset_with_own_routes_an_index_or_a_bad_threshold():
    encoder = KeywordEncoder()
    adapter = AurelioSimilarityAdapter.from_preset("custom", routes={"a": ["x"]}, encoder=encoder)
    assert encoder.calls == [["x"]] and [r.name for r in adapter.route_layer.routes] == ["a"]

    index = AurelioSimilarityAdapter._build_index_from_routes({"a": ["invoice"]}, KeywordEncoder())
    untouched = KeywordEncoder()
    adapter = AurelioSimilarityAdapter.from_preset("domain_specific", encoder=untouched, index=index)
    assert untouched.calls == [] and adapter.route_layer.index is index

    counting = KeywordEncoder()
    with pytest.raises(PipelineValueError, match="^similarity_threshold must be between"):
        AurelioSimilarityAdapter.from_preset("domain_specific", encoder=counting, similarity_threshold=2.0)
    assert len(counting.calls) == 1

    with pytest.raises(TypeError, match="route_examples"):
        AurelioSimilarityAdapter.from_preset("domain_specific", encoder=KeywordEncoder(), route_examples={"a": ["x"]})


async def test_from_preset_embeds_through_an_invoker_wrapped_as_its_encoder():
    invoker = FakeInvoker()
    adapter = AurelioSimilarityAdapter.from_preset("custom", routes={"billing": ["invoice"], "support": ["login"]},
                                                  encoder=invoker, similarity_threshold=0.4)
    assert isinstance(adapter.encoder, EMInvokerEncoder) and adapter.encoder.score_threshold == 0.4
    assert invoker.calls == [["invoice", "login"]]
    assert await adapter.route("the login page") == "support"


def test_the_clip_fallback_is_logged_and_built_by_name(monkeypatch, caplog):
    pytest.importorskip("transformers")  # the image extra is checked before the encoder is built
    import semantic_router.encoders

    made = []

    def fake_clip(**kwargs):
        made.append(kwargs)
        return KeywordEncoder(name=kwargs["name"])

    monkeypatch.setattr(semantic_router.encoders, "CLIPEncoder", fake_clip)
    index = AurelioSimilarityAdapter._build_index_from_routes({"a": ["invoice"]}, KeywordEncoder())
    with caplog.at_level(logging.WARNING):
        AurelioSimilarityAdapter.from_preset("domain_specific", index=index)
    assert made == [{"name": "openai/clip-vit-base-patch32"}]
    assert len([r for r in caplog.records if r.message.startswith(FALLBACK_WARNING)]) == 1


@pytest.fixture(scope="module")
def tiny_clip(tmp_path_factory):
    pytest.importorskip("torch")
    pytest.importorskip("transformers")
    return str(make_tiny_clip(tmp_path_factory.mktemp("tiny_clip")))


async def test_from_preset_falls_back_to_a_real_clip_model(tiny_clip, monkeypatch):
    monkeypatch.setattr(adapter_module, "DEFAULT_IMAGE_ENCODER_MODEL", tiny_clip)
    red, blue = png_bytes((220, 20, 20), (40, 40)), png_bytes((20, 20, 220), (40, 40))
    adapter = AurelioSimilarityAdapter.from_preset("images", routes={"red": [red], "blue": [blue]}, similarity_threshold=0.5)
    vectors = adapter.encoder([red, "a red picture", blue])
    assert len(vectors) == 3 and np.allclose(np.linalg.norm(vectors, axis=1), 1.0)
    assert await adapter.route(red) == "red" and await adapter.route(blue) == "blue"
    domain = AurelioSimilarityAdapter.from_preset("domain_specific")
    assert len(domain.route_layer.index) == 71 and await domain.route("a bar chart of sales") in IMAGE_DOMAIN_SPECIFIC_ROUTES


def saved_by_an_adapter(tiny_clip, tmp_path):
    """A route-layer file the library writes for an adapter over the project's CLIP encoder."""
    adapter = AurelioSimilarityAdapter.from_preset("custom", routes={"billing": ["invoice"], "support": ["password"]},
                                                   encoder=CLIPImageEncoder(name=tiny_clip))
    path = str(tmp_path / "saved.json")
    adapter.route_layer.to_json(path)
    assert json.loads(Path(path).read_text())["encoder_type"] == "base"
    return path


@pytest.mark.parametrize("kind", ["clip", "saved"])
@pytest.mark.parametrize("loader", ["adapter", "legacy-router"])
async def test_from_file_with_a_local_clip_model(tiny_clip, tmp_path, kind, loader):
    if kind == "clip":
        config = {"encoder_type": "clip", "encoder_name": tiny_clip, "routes": LAYER_CONFIG["routes"]}
        path = write(tmp_path / "router.json", config)
    else:
        path = saved_by_an_adapter(tiny_clip, tmp_path)
    if loader == "adapter":
        router = AurelioSimilarityAdapter.from_file(path, KeywordEncoder())
    else:
        router = AurelioSemanticRouter.from_file("billing", {"billing", "support"}, path)
    routed = await router.route(png_bytes())  # random weights: any route, or none
    assert isinstance(router.route_layer.encoder, CLIPImageEncoder) and router.route_layer.encoder.name == tiny_clip
    assert len(router.route_layer.index) in (2, 3) and routed in {"billing", "support", None}


# ---------------------------------------------------------------- through the SemanticRouter facade


def facade():
    module = import_if_built("vorl_pipeline.router.semantic_router")
    return module.SemanticRouter if module else pytest.skip("the SemanticRouter facade is not built yet")


def route_name(answer):
    return getattr(answer, "route", answer)


async def test_the_facade_loads_an_aurelio_file(tmp_path, auto_encoder):
    from vorl_pipeline.router.schema import BackendType, SemanticRouterStrategy

    router = facade().from_file(BackendType.AURELIO, SemanticRouterStrategy.SIMILARITY, write(tmp_path / "r.yaml", LAYER_CONFIG),
                                default_route="billing", valid_routes={"billing", "support"}, encoder=KeywordEncoder())
    assert route_name(await router.route("password reset")) == "support"


async def test_the_facade_builds_a_preset_router_from_a_model_id():
    router_class = facade()
    from vorl_inference.em_invoker import register_em_provider

    invokers = []

    def keyword_invokers(model_id, credentials, config):
        invokers.append(FakeInvoker())
        return invokers[-1]

    register_em_provider("aurelio-test", keyword_invokers)
    routes = {"billing": ["invoice question"], "support": ["reset password"]}
    router = router_class.from_preset("aurelio", "custom", modality="text", routes=routes, model_id="aurelio-test/keywords")
    assert len(invokers) == 1 and invokers[0].calls == [["invoice question", "reset password"]]
    assert route_name(await router.route("my invoice")) == "billing"


async def test_the_facade_builds_the_image_preset_over_a_real_clip_model(tiny_clip, monkeypatch):
    router_class = facade()
    monkeypatch.setattr(adapter_module, "DEFAULT_IMAGE_ENCODER_MODEL", tiny_clip)
    router = router_class.from_preset("aurelio", "domain_specific")
    assert route_name(await router.route(png_bytes())) in IMAGE_DOMAIN_SPECIFIC_ROUTES
