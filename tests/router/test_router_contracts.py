"""Routers over the public backend contract: a user-written adapter drives every model-driven router,
an LM adapter's own `route` override is honoured, and bad sources and route sets are refused with
coded errors."""

import pytest
from model_fakes import ScriptedDMInvoker, ScriptedLMInvoker
from vorl_inference.prompt_builder import PromptBuilder
from vorl_inference.request_processor import LMRequestProcessor

from vorl_pipeline.exceptions import PipelineTypeError, PipelineValueError
from vorl_pipeline.router import DMRouter, LMBasedRouter, LMRouter, RuleBasedRouter, SemanticRouter, SimilarityBasedRouter
from vorl_pipeline.router.backend.base_adapter import BaseAdapter
from vorl_pipeline.router.backend.native import NativeSimilarityAdapter
from vorl_pipeline.router.backend.native.lm_router import LMRouterAdapter
from vorl_pipeline.router.schema import FallbackReason, RouterOutput

from embedding_fakes import TableEMInvoker

ROUTES = {"general", "billing", "support"}


class KeywordAdapter(BaseAdapter):
    """A backend written against the adapter contract only: a route per known text, else None."""

    def __init__(self, answers):
        super().__init__()
        self.answers = answers
        self.calls = []

    async def route(self, source, **kwargs):
        self.calls.append((source, kwargs.get("route_filter")))
        return self.answers.get(source)


def lm_router():
    return LMRouter(ScriptedLMInvoker({"route": "general"}), "general", set(ROUTES))


def lm_based_router():
    processor = LMRequestProcessor(ScriptedLMInvoker({"route": "general"}), PromptBuilder(user_template="{text}"))
    return LMBasedRouter(processor, "general", set(ROUTES))


def dm_router():
    return DMRouter(ScriptedDMInvoker({}), {route: None for route in ROUTES}, "general")


def similarity_router():
    return SimilarityBasedRouter(TableEMInvoker({"x": [1.0]}), {route: ["x"] for route in ROUTES}, "general")


ROUTERS = [lm_router, lm_based_router, dm_router, similarity_router]
ROUTER_IDS = ["lm", "lm-based", "dm", "similarity"]


@pytest.mark.parametrize("make_router", ROUTERS, ids=ROUTER_IDS)
async def test_a_user_written_adapter_drives_the_router(make_router):
    router = make_router()
    router.backend = KeywordAdapter({"refund please": "billing", "odd": "sales", "five": 5})
    assert await router.route("refund please") == "billing"
    assert await router.route("refund please", route_filter={"billing", "general"}) == "billing"
    assert await router.run(source="refund please") == "billing"
    no_answer = await router.route("nothing known", output_analytics=True)
    assert no_answer.route == "general" and no_answer.fallback_reason in (None, FallbackReason.NO_ANSWER)
    for source in ("odd", "five"):
        unknown = await router.route(source, output_analytics=True)
        assert unknown == RouterOutput(route="general", fallback_reason=FallbackReason.UNKNOWN_ROUTE)
    assert router.backend.calls[1] == ("refund please", {"billing", "general"})


async def test_an_lm_adapter_that_overrides_route_is_asked_through_it():
    class Pinned(LMRouterAdapter):
        async def route(self, source, route_filter=None, **kwargs):
            return "support"

    invoker = ScriptedLMInvoker({"route": "billing"})
    router = LMRouter(invoker, "general", set(ROUTES))
    router.backend = Pinned(lm_invoker=invoker)
    assert await router.route("hi") == "support" and invoker.calls == []


async def test_the_package_adapter_still_reports_why_it_found_no_route():
    router = LMRouter(ScriptedLMInvoker(RuntimeError("provider down")), "general", set(ROUTES))
    output = await router.route("hi", output_analytics=True)
    assert output == RouterOutput(route="general", fallback_reason=FallbackReason.INVOKE_ERROR)


@pytest.mark.parametrize("make_router", [lm_router, lm_based_router], ids=["lm", "lm-based"])
@pytest.mark.parametrize("source", [42, None, 3.5, object()], ids=["int", "none", "float", "object"])
async def test_a_source_that_is_no_accepted_form_is_a_coded_type_error(make_router, source):
    with pytest.raises(PipelineTypeError, match=r"^source must be a str, bytes, an Attachment"):
        await make_router().route(source)


def semantic_router(valid_routes):
    adapter = NativeSimilarityAdapter(TableEMInvoker({}), route_examples={"general": ["x"], "gen": ["y"]})
    return SemanticRouter(adapter, "general", valid_routes)


@pytest.mark.parametrize(
    "build",
    [
        lambda routes: LMRouter(ScriptedLMInvoker({}), "general", routes),
        semantic_router,
        lambda routes: RuleBasedRouter({}, "general", routes),
    ],
    ids=["lm", "semantic", "rule-based"],
)
@pytest.mark.parametrize("valid_routes", ["general", b"general", 7, None], ids=["str", "bytes", "int", "none"])
def test_valid_routes_must_be_a_collection_of_names(build, valid_routes):
    with pytest.raises(PipelineTypeError, match=r"^valid_routes must be a set of route names"):
        build(valid_routes)


@pytest.mark.parametrize("valid_routes", [{"general"}, frozenset({"general"}), ["general"], {"general": 1}])
def test_collections_of_names_are_accepted(valid_routes):
    assert LMRouter(ScriptedLMInvoker({}), "general", valid_routes).valid_routes is valid_routes


@pytest.mark.parametrize("criteria", ["x", ["billing"], 3])
def test_route_criteria_must_be_a_mapping(criteria):
    with pytest.raises(PipelineTypeError, match=r"^route_criteria must be a dict mapping route names"):
        DMRouter(ScriptedDMInvoker({}), criteria, "general")


async def test_a_default_route_with_a_lone_surrogate_is_refused_at_construction():
    with pytest.raises(PipelineValueError, match=r"^default_route must be text that UTF-8 can encode"):
        LMRouter(ScriptedLMInvoker({}), "gen\udcff", {"gen\udcff"})
