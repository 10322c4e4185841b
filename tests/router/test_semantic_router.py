"""SemanticRouter: construction, route selection, the strategy mappings and the factories (native,
Aurelio, KNN, route files, presets).

The Aurelio and classifier backends are later subsystems: their modules are stood in by recording
fakes placed in sys.modules, which is where the factories import them from when they are called.
"""

import json
import math
import re
import subprocess
import sys
import types
from typing import TypedDict

import pytest
from embedding_fakes import TableEMInvoker
from router_fakes import ScriptedAdapter

from vorl_core.utils.imports import check_optional_packages
from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.router import SemanticRouter
from vorl_pipeline.router import semantic_router as semantic_module
from vorl_pipeline.router.backend import NativeSimilarityAdapter
from vorl_pipeline.router.backend.base_adapter import BaseAdapter
from vorl_pipeline.router.preset.semantic.image_domain_specific import IMAGE_DOMAIN_SPECIFIC_ROUTES
from vorl_pipeline.router.schema import BackendType, FallbackReason, ModalityType, RouterOutput, SemanticRouterStrategy
from vorl_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
from vorl_pipeline.steps.state_operator_step import StateOperatorStep

SIMILARITY_KEYS = "[<SemanticRouterStrategy.SIMILARITY: 'similarity'>]"
FILE_FAILED = "Failed to create adapter from file. Check the file content and retry."
TABLE = {"q": [1.0, 0.0], "far": [0.0, 1.0], "crash": [3.0, 4.0], "invoice": [0.0, 1.0]}


@pytest.fixture
def invoker():
    return TableEMInvoker(dict(TABLE))


def recording_class(name, base=BaseAdapter):
    """A class whose constructor and class-level factories record their keyword arguments."""

    class Recording(base):
        made = []

        def __init__(self, *args, **kwargs):
            if base is BaseAdapter:
                BaseAdapter.__init__(self)
            self.args, self.kwargs = args, kwargs
            type(self).made.append(self)

        async def route(self, source, **kwargs):
            return "chart"

        @classmethod
        def from_file(cls, file_path, encoder, **kwargs):
            return cls("from_file", file_path=file_path, encoder=encoder, **kwargs)

        @classmethod
        def from_preset(cls, **kwargs):
            if kwargs.get("preset_name") not in {"domain_specific"} and not kwargs.get("routes"):
                raise PipelineValueError("No preset found")
            return cls("from_preset", **kwargs)

    Recording.__name__ = Recording.__qualname__ = name
    return Recording


@pytest.fixture
def aurelio(monkeypatch):
    """Stand-ins of the Aurelio adapter and encoder modules; the library's presence is assumed."""
    adapter_class = recording_class("AurelioSimilarityAdapter")
    encoder_class = recording_class("EMInvokerEncoder", base=object)
    adapter_module = types.ModuleType("vorl_pipeline.router.backend.aurelio.aurelio_adapter")
    adapter_module.AurelioSimilarityAdapter = adapter_class
    adapter_module.AURELIO_PRESET_MAPPING = {(ModalityType.IMAGE, "domain_specific"): IMAGE_DOMAIN_SPECIFIC_ROUTES}
    package = types.ModuleType("vorl_pipeline.router.backend.aurelio")
    package.AurelioSimilarityAdapter = adapter_class
    encoder_module = types.ModuleType("vorl_pipeline.router.backend.aurelio.encoders.em_invoker_encoder")
    encoder_module.EMInvokerEncoder = encoder_class
    for module in (package, adapter_module, encoder_module):
        monkeypatch.setitem(sys.modules, module.__name__, module)
    checked = []
    monkeypatch.setattr(semantic_module, "check_optional_packages", lambda *a, **k: checked.append((a, k)))
    return types.SimpleNamespace(adapter=adapter_class, encoder=encoder_class, checked=checked)


@pytest.fixture
def without_aurelio_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "semantic_router", None)


# ---- construction and selection ---------------------------------------------------------------------------


def test_the_backend_is_checked_before_the_default_route():
    with pytest.raises(PipelineValueError) as refused:
        SemanticRouter({"route": "a"}, "missing", {"a"})
    assert str(refused.value) == "`backend` must be a router adapter instance. Pass a valid adapter and retry."
    with pytest.raises(PipelineValueError, match="The provided default route 'missing' is not in the valid routes"):
        SemanticRouter(ScriptedAdapter(), "missing", {"a"})


@pytest.mark.parametrize(("answer", "selected"), [(None, "general"), ("", "general"), ("chart", "chart"), ("billing", "billing")])
async def test_a_backend_without_an_answer_gives_the_default_route(answer, selected):
    backend = ScriptedAdapter(answer)
    router = SemanticRouter(backend, "general", {"general", "billing"})
    assert await router._select_route("text") == selected
    assert backend.calls == [("text", {"route_filter": None})]


async def test_an_answer_outside_the_valid_routes_falls_back_through_the_router_base():
    router = SemanticRouter(ScriptedAdapter("chart"), "general", {"general", "billing"})
    output = await router.route("text", route_filter={"general", "billing"}, output_analytics=True)
    assert output == RouterOutput(route="general", fallback_reason=FallbackReason.UNKNOWN_ROUTE)


async def test_backend_errors_reach_the_caller(invoker):
    invoker.fail_on = {"q"}
    router = SemanticRouter.native("support", {"support"}, invoker, route_examples={"support": ["crash"]})
    with pytest.raises(PipelineRuntimeError, match="Similarity routing failed"):
        await router.route("q")


@pytest.mark.parametrize("broken", [[math.nan, 0.5], [math.inf, 0.5]], ids=["nan", "inf"])
async def test_a_broken_input_embedding_fails_the_native_routing_instead_of_falling_back(invoker, broken):
    invoker.table["q"] = broken
    router = SemanticRouter.native("general", {"general", "support"}, invoker, route_examples={"support": ["crash"]})
    with pytest.raises(PipelineRuntimeError, match="Similarity routing failed") as failure:
        await router.route("q", output_analytics=True)
    assert str(failure.value.__cause__) == "The similarity scores are not numbers. Check the embedding vectors."


async def test_embed_routes_prepares_the_backend_and_does_nothing_for_other_adapters(invoker):
    router = SemanticRouter.native("support", {"support", "billing"}, invoker,
                                   route_examples={"support": ["crash"], "billing": ["invoice"]})
    await router.embed_routes()
    assert set(router.backend._route_embeddings) == {"support", "billing"} and router.backend._embed_routes_completed
    assert await SemanticRouter(ScriptedAdapter(), "a", {"a"}).embed_routes() is None


@pytest.fixture
def unscored_default_router(invoker):
    """A native router whose default route "general" and route "other" have no examples."""
    return SemanticRouter.native("general", {"general", "support", "billing", "other"}, invoker,
                                 route_examples={"support": ["crash"], "billing": ["invoice"]}, similarity_threshold=0.6)


@pytest.mark.parametrize(
    ("route_filter", "query", "selected"),
    [
        ({"support", "general"}, "q", "support"),
        ({"billing", "general"}, "q", "general"),  # billing is scored, below the threshold
        (["support", "general"], "q", "support"),
        ({"general"}, "q", "general"),  # nothing else may win
        (set(), "far", "billing"),
    ],
)
async def test_a_native_filter_leaves_a_default_route_without_examples_to_the_router(
    unscored_default_router, route_filter, query, selected
):
    given = list(route_filter)
    assert await unscored_default_router.route(query, route_filter) == selected
    assert sorted(route_filter) == sorted(given)  # the caller's filter is left as it was


@pytest.mark.parametrize(
    ("route_filter", "message"),
    [
        ({"other", "general"}, "Route filter contains invalid routes: {'other'}"),
        ({"missing", "general"}, "The provided route filter contains invalid routes: ['missing']"),
    ],
)
async def test_a_native_filter_still_refuses_other_names_it_cannot_score(unscored_default_router, route_filter, message):
    with pytest.raises(PipelineValueError, match=re.escape(message)):
        await unscored_default_router.route("q", route_filter)


async def test_a_native_filter_of_the_default_route_alone_embeds_nothing(invoker):
    router = SemanticRouter.native("general", {"general", "support"}, invoker, route_examples={"support": ["crash"]})
    assert await router.route("q", {"general"}, output_analytics=True) == RouterOutput(route="general")
    assert invoker.calls == []
    with pytest.raises(PipelineValueError, match=re.escape("Route filter contains invalid routes: {'general'}")):
        await router.backend.route("q", route_filter={"general"})  # the adapter alone still refuses it


# ---- the native factory and the strategy mappings ----------------------------------------------------------


async def test_native_routes_end_to_end(invoker):
    router = SemanticRouter.native(
        "billing", {"billing", "support"}, invoker, route_examples={"support": ["crash"], "billing": ["invoice"]},
        similarity_threshold=0.6,
    )
    assert isinstance(router.backend, NativeSimilarityAdapter) and router.backend.em_invoker is invoker
    assert await router.route("q") == "support"
    assert await router.route("far", output_analytics=True) == RouterOutput(route="billing")
    assert await router.run(source="q") == "support"


@pytest.mark.parametrize("strategy", [SemanticRouterStrategy.SIMILARITY, "similarity"])
def test_native_accepts_the_similarity_strategy_and_defaults_the_threshold(invoker, strategy):
    router = SemanticRouter.native("a", {"a"}, invoker, strategy, route_embeddings={"a": [[1.0, 0.0]]})
    assert router.backend.similarity_threshold == 0.5 == semantic_module.DEFAULT_SIMILARITY_THRESHOLD
    assert router.backend._route_embeddings == {"a": [[1.0, 0.0]]}


@pytest.mark.parametrize(("strategy", "shown"), [("knn", "'knn'"), (None, "None"), (["similarity"], "['similarity']")])
def test_native_refuses_other_strategies_without_calling_the_invoker(invoker, strategy, shown):
    with pytest.raises(PipelineValueError) as refused:
        SemanticRouter.native("a", {"a"}, invoker, strategy=strategy, route_examples={"a": ["crash"]})
    assert str(refused.value) == (
        f"Invalid strategy={shown} for Native backend. Available: {SIMILARITY_KEYS}. Use one of the available strategies."
    )
    assert invoker.calls == []


def test_native_lets_the_adapter_checks_through(invoker):
    with pytest.raises(PipelineValueError, match="similarity_threshold must be between 0.0 and 1.0, got 2"):
        SemanticRouter.native("a", {"a"}, invoker, similarity_threshold=2, route_examples={"a": ["crash"]})


@pytest.mark.parametrize("backend_type", [BackendType.AURELIO, BackendType.LLMROUTER, "anything"])
def test_every_backend_type_but_native_maps_to_the_aurelio_adapter(aurelio, backend_type):
    assert semantic_module._get_backend_mapping(backend_type) == {SemanticRouterStrategy.SIMILARITY: aurelio.adapter}


def test_native_backend_types_map_to_the_native_adapter_in_a_new_dictionary():
    mapping = semantic_module._get_backend_mapping("native")
    assert mapping == {SemanticRouterStrategy.SIMILARITY: NativeSimilarityAdapter}
    mapping.clear()
    assert semantic_module._get_native_strategy_mapping() == {"similarity": NativeSimilarityAdapter}


# ---- the Aurelio and KNN factories ------------------------------------------------------------------------


def test_aurelio_passes_its_arguments_and_the_extra_keywords_on(aurelio, invoker):
    router = SemanticRouter.aurelio(
        "a", {"a"}, invoker, route_examples={"a": ["x"]}, auto_sync="local", embed_on_init=False
    )
    assert isinstance(router.backend, aurelio.adapter)
    assert list(router.backend.kwargs.items()) == [
        ("encoder", invoker), ("route_examples", {"a": ["x"]}), ("index", None), ("similarity_threshold", 0.5),
        ("auto_sync", "local"), ("embed_on_init", False),
    ]
    assert aurelio.checked == []


@pytest.mark.parametrize("strategy", [None, "knn"])
def test_aurelio_refuses_other_strategies(aurelio, invoker, strategy):
    with pytest.raises(PipelineValueError, match=r"for Aurelio backend\. Available: \[<SemanticRouterStrategy"):
        SemanticRouter.aurelio("a", {"a"}, invoker, strategy=strategy, route_examples={"a": ["x"]})
    assert aurelio.adapter.made == []


def test_knn_builds_the_classifier_adapter_when_called(monkeypatch):
    knn_class = recording_class("LLMRouterKNNAdapter")
    module = types.ModuleType("vorl_pipeline.router.backend.llmrouter.classifier.knn_adapter")
    module.LLMRouterKNNAdapter = knn_class
    monkeypatch.setitem(sys.modules, module.__name__, module)
    router = SemanticRouter.knn("a", {"a", "b"}, "/models/knn.pkl", {"threshold": 0.2})
    assert router.backend.kwargs == {"model_path": "/models/knn.pkl", "config": {"threshold": 0.2}, "encoder": None}


def test_factories_build_the_class_they_are_called_on(invoker):
    class SupportRouter(SemanticRouter):
        pass

    router = SupportRouter.native("a", {"a"}, invoker, route_examples={"a": ["crash"]})
    assert type(router) is SupportRouter


def test_loading_the_module_loads_no_later_backend():
    probe = (
        "import sys, vorl_pipeline.router.semantic_router; "
        "print(sorted(m for m in sys.modules if m.startswith(('semantic_router', 'llmrouter', 'sklearn', 'torch', "
        "'vorl_pipeline.router.backend.aurelio'))))"
    )
    assert subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout == "[]\n"


# ---- route files -------------------------------------------------------------------------------------------


@pytest.fixture
def route_file(tmp_path):
    path = tmp_path / "routes.json"
    path.write_text(json.dumps({"route_examples": {"support": ["crash"], "billing": ["invoice"]}}), encoding="utf-8")
    return str(path)


async def test_from_file_builds_a_native_router(invoker, route_file):
    router = SemanticRouter.from_file(BackendType.NATIVE, "similarity", route_file, "billing", {"billing", "support"},
                                      em_invoker=invoker, similarity_threshold=0.6)
    assert await router.route("q") == "support"


def test_from_file_refuses_a_strategy_before_reading_the_file(invoker):
    with pytest.raises(PipelineValueError) as refused:
        SemanticRouter.from_file("native", "knn", "/nowhere/routes.json", "a", {"a"}, em_invoker=invoker)
    assert str(refused.value) == (
        f"Invalid backend_type='native' or strategy='knn'. Available strategies: {SIMILARITY_KEYS}. Use one of the "
        "available strategies."
    )


@pytest.mark.parametrize(
    ("name", "text", "kwargs", "cause"),
    [
        ("routes.json", '{"route_examples": {"a": ["x"]}}', {}, TypeError),
        ("missing.json", None, {"em_invoker": TableEMInvoker({})}, FileNotFoundError),
        ("routes.json", "{not json", {"em_invoker": TableEMInvoker({})}, PipelineValueError),
        ("routes.json", '{"route_examples": {"a": []}}', {"em_invoker": TableEMInvoker({})}, PipelineValueError),
    ],
)
def test_from_file_wraps_what_goes_wrong_while_loading(tmp_path, name, text, kwargs, cause):
    path = tmp_path / name
    if text is not None:
        path.write_text(text, encoding="utf-8")
    with pytest.raises(PipelineValueError) as refused:
        SemanticRouter.from_file(BackendType.NATIVE, "similarity", str(path), "a", {"a"}, **kwargs)
    assert str(refused.value) == FILE_FAILED and type(refused.value.__cause__) is cause


def test_from_file_does_not_wrap_the_routers_own_check(invoker, route_file):
    with pytest.raises(PipelineValueError, match="The provided default route 'sales'"):
        SemanticRouter.from_file("native", "similarity", route_file, "sales", {"support"}, em_invoker=invoker)


def test_from_file_loads_the_aurelio_adapter_for_other_backend_types(aurelio, route_file):
    router = SemanticRouter.from_file(BackendType.LLMROUTER, SemanticRouterStrategy.SIMILARITY, route_file, "a", {"a"},
                                      encoder="encoder")
    assert router.backend.args == ("from_file",)
    assert router.backend.kwargs == {"file_path": route_file, "encoder": "encoder"}
    assert aurelio.checked == [(("semantic_router",), {"extras": ["aurelio"]})]


def test_from_file_reports_a_missing_aurelio_library_as_its_extra(monkeypatch, aurelio, without_aurelio_library, route_file):
    monkeypatch.setattr(semantic_module, "check_optional_packages", check_optional_packages)
    with pytest.raises(ModuleNotFoundError, match=re.escape("pip install 'vorl_pipeline[aurelio]'")):
        SemanticRouter.from_file(BackendType.AURELIO, "similarity", route_file, "a", {"a"}, encoder="encoder")
    assert aurelio.adapter.made == []


def test_from_file_lets_a_missing_library_of_the_adapter_through(monkeypatch, aurelio, route_file):
    def needs_a_library(cls, file_path, encoder, **kwargs):
        raise ModuleNotFoundError("No module named 'semantic_router'", name="semantic_router")

    monkeypatch.setattr(aurelio.adapter, "from_file", classmethod(needs_a_library))
    with pytest.raises(ModuleNotFoundError, match="semantic_router"):
        SemanticRouter.from_file(BackendType.AURELIO, "similarity", route_file, "a", {"a"}, encoder="encoder")


# ---- presets -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("backend", "shown"), [("native", "'native'"), (BackendType.LLMROUTER, "<BackendType.LLMROUTER: 'llmrouter'>")])
def test_presets_exist_for_the_aurelio_backend_only(without_aurelio_library, backend, shown):
    with pytest.raises(PipelineValueError) as refused:
        SemanticRouter.from_preset(backend, "domain_specific")
    assert str(refused.value) == (
        f"Preset initialization is not supported for backend={shown}. Supported backends: "
        "[<BackendType.AURELIO: 'aurelio'>]. Use one of the supported backends."
    )


def test_a_backend_that_names_no_member_is_the_enumerations_error():
    with pytest.raises(ValueError, match="'Aurelio' is not a valid BackendType") as refused:
        SemanticRouter.from_preset("Aurelio", "domain_specific")
    assert not isinstance(refused.value, PipelineValueError)


def test_model_id_and_encoder_together_are_refused_before_the_library_is_looked_for(without_aurelio_library, invoker):
    with pytest.raises(PipelineValueError, match=r"^Provide either `model_id` or `encoder` via kwargs, not both\.$"):
        SemanticRouter.from_preset("aurelio", "domain_specific", model_id="local/model", encoder=invoker)


def test_a_missing_aurelio_library_is_reported_as_its_extra(without_aurelio_library):
    with pytest.raises(ModuleNotFoundError, match=re.escape("pip install 'vorl_pipeline[aurelio]'")) as raised:
        SemanticRouter.from_preset("aurelio", "domain_specific")
    assert "Install them through the extra(s) 'aurelio'" in str(raised.value.__cause__)


def test_an_import_error_of_an_installed_library_passes_through(monkeypatch, aurelio, invoker):
    def broken(self, *args, **kwargs):
        raise ImportError("cannot import name 'gone' from 'numpy'", name="numpy")

    monkeypatch.setattr(aurelio.adapter, "__init__", broken)
    with pytest.raises(ImportError, match="cannot import name 'gone'") as raised:
        SemanticRouter.aurelio("a", {"a"}, invoker, route_examples={"a": ["x"]})
    assert type(raised.value) is ImportError and raised.value.__cause__ is None


@pytest.mark.parametrize("strategy", [SemanticRouterStrategy.SIMILARITY, None, "knn"])
def test_the_preset_gives_the_valid_and_default_routes(aurelio, strategy):
    router = SemanticRouter.from_preset(BackendType.AURELIO, "domain_specific", strategy=strategy)
    assert router.default_route == "general_image"
    assert router.valid_routes == set(IMAGE_DOMAIN_SPECIFIC_ROUTES) and len(router.valid_routes) == 12
    assert router.backend.kwargs == {"preset_name": "domain_specific", "modality": ModalityType.IMAGE}
    assert aurelio.checked == [(("semantic_router",), {"extras": ["aurelio"]})]


def test_a_default_route_given_alone_is_kept(aurelio):
    router = SemanticRouter.from_preset("aurelio", "domain_specific", modality="image", default_route="chart")
    assert router.default_route == "chart" and len(router.valid_routes) == 12
    assert router.backend.kwargs["modality"] == "image"


def test_explicit_routes_replace_the_preset(aurelio):
    routes = {"cats": ["a cat"], "dogs": ["a dog"]}
    router = SemanticRouter.from_preset("aurelio", "custom", modality=ModalityType.TEXT, routes=routes)
    assert (router.default_route, router.valid_routes) == ("cats", {"cats", "dogs"})
    assert router.backend.kwargs["routes"] is routes


def test_a_modality_that_names_no_member_is_the_enumerations_error(aurelio):
    with pytest.raises(ValueError, match="'video' is not a valid ModalityType"):
        SemanticRouter.from_preset("aurelio", "domain_specific", modality="video")


def test_an_invoker_from_model_id_reaches_the_backend_wrapped_as_an_encoder(monkeypatch, aurelio, invoker):
    built = []
    monkeypatch.setattr(semantic_module, "build_em_invoker", lambda **kwargs: built.append(kwargs) or invoker)
    router = SemanticRouter.from_preset("aurelio", "domain_specific", model_id="provider/model", credentials="key",
                                        config={"batch": 8}, encoder=None, similarity_threshold=0.7)
    assert built == [{"model_id": "provider/model", "credentials": "key", "config": {"batch": 8}}]
    encoder = router.backend.kwargs["encoder"]
    assert isinstance(encoder, aurelio.encoder)
    assert encoder.kwargs == {"em_invoker": invoker, "score_threshold": 0.7}
    assert router.backend.kwargs["similarity_threshold"] == 0.7


@pytest.mark.parametrize("encoder_kind", ["invoker", "dense"])
def test_a_given_encoder_is_wrapped_only_when_it_is_an_invoker(aurelio, invoker, encoder_kind):
    encoder = invoker if encoder_kind == "invoker" else object()
    router = SemanticRouter.from_preset("aurelio", "domain_specific", encoder=encoder)
    given = router.backend.kwargs["encoder"]
    if encoder_kind == "invoker":
        assert isinstance(given, aurelio.encoder) and given.kwargs == {"em_invoker": invoker, "score_threshold": 0.5}
    else:
        assert given is encoder


def test_an_unknown_preset_is_refused_by_the_adapter_after_the_invoker_is_built(monkeypatch, aurelio, invoker):
    built = []
    monkeypatch.setattr(semantic_module, "build_em_invoker", lambda **kwargs: built.append(kwargs) or invoker)
    with pytest.raises(PipelineValueError, match="No preset found"):
        SemanticRouter.from_preset("aurelio", "unknown", model_id="provider/model")
    assert len(built) == 1


# ---- in a pipeline -----------------------------------------------------------------------------------------


class State(TypedDict, total=False):
    query: str
    route: str
    handled_by: str


def handler(name):
    return StateOperatorStep(name, input_states=[], output_state="handled_by", operation=lambda inputs: name)


@pytest.mark.parametrize(("query", "handled_by"), [("q", "support_desk"), ("far", "fallback")])
async def test_a_semantic_router_is_the_condition_of_a_conditional_step(invoker, query, handled_by):
    router = SemanticRouter.native("general", {"general", "support"}, invoker, similarity_threshold=0.6,
                                   route_examples={"support": ["crash"], "general": ["invoice"]})
    step = ConditionalStep(
        name="dispatch",
        branches={"support": handler("support_desk"), DEFAULT_BRANCH: handler("fallback")},
        condition=router,
        output_state="route",
        input_map={"source": "query"},
    )
    result = await Pipeline([step], state_type=State).invoke({"query": query})
    assert result["handled_by"] == handled_by

