"""Routers inside pipelines: as the component of a ComponentStep and as the condition of a ConditionalStep."""

import operator
from typing import Annotated, Any, TypedDict

import pytest
from aurelio_fakes import ROUTES, KeywordEncoder
from embedding_fakes import TableEMInvoker
from router_fakes import built_or_skip

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.router import RuleBasedRouter, SemanticRouter
from vorl_pipeline.router.rule_based_router import RouterRule, RouterRuleset
from vorl_pipeline.steps.component_step import ComponentStep
from vorl_pipeline.steps.state_operator_step import StateOperatorStep


class State(TypedDict, total=False):
    query: str
    route: str
    handled_by: str


@pytest.fixture
def router():
    return RuleBasedRouter(
        {
            "refund": RouterRuleset(rules=[RouterRule(keywords=["refund", "money back"], case_sensitive=False)]),
            "shipping": RouterRuleset(rules=[RouterRule(keywords=["deliver", "ship"])]),
        },
        default_route="general",
        valid_routes={"refund", "shipping", "general"},
    )


@pytest.mark.parametrize(
    ("query", "route"), [("Refund my order", "refund"), ("when do you ship?", "shipping"), ("hello", "general")]
)
async def test_router_as_the_component_of_a_step_writes_the_route(router, query, route):
    pipeline = Pipeline(
        [ComponentStep("route_query", router, output_state="route", input_map={"source": "query"})], state_type=State
    )
    assert await pipeline.invoke({"query": query}) == {"query": query, "route": route}


async def test_router_step_fails_the_run_on_an_empty_query(router):
    pipeline = Pipeline(
        [ComponentStep("route_query", router, output_state="route", input_map={"source": "query"})], state_type=State
    )
    with pytest.raises(PipelineValueError, match="Please provide `source`"):
        await pipeline.invoke({"query": ""})


def handler(name):
    return StateOperatorStep(name, input_states=[], output_state="handled_by", operation=lambda inputs: name)


@pytest.mark.parametrize(
    ("query", "handled_by"), [("I want my money back", "refunds"), ("deliver it", "shipping"), ("hi", "fallback")]
)
async def test_router_as_the_condition_selects_the_branch(router, query, handled_by):
    conditional = built_or_skip("vorl_pipeline.steps.conditional_step")
    step = conditional.ConditionalStep(
        name="dispatch",
        branches={"refund": handler("refunds"), "shipping": handler("shipping"), conditional.DEFAULT_BRANCH: handler("fallback")},
        condition=router,
        output_state="route",
        input_map={"source": "query"},
    )
    result = await Pipeline([step], state_type=State).invoke({"query": query})
    assert result["handled_by"] == handled_by
    assert result["route"] == {"refunds": "refund", "shipping": "shipping", "fallback": "__default__"}[handled_by]


class FilteredState(TypedDict, total=False):
    query: str
    allowed: Any
    route: str
    trail: Annotated[list, operator.add]


def native_router_without_default_examples():
    invoker = TableEMInvoker({"crash": [1.0, 0.0], "invoice": [0.0, 1.0], "app crash": [0.9, 0.1]})
    return SemanticRouter.native("general", {"general", "support", "billing"}, invoker, similarity_threshold=0.6,
                                 route_examples={"support": ["crash"], "billing": ["invoice"]})


def aurelio_router():
    return SemanticRouter.aurelio("general", {"general", *ROUTES}, KeywordEncoder(), route_examples=ROUTES)


@pytest.mark.parametrize(
    ("build", "query", "allowed", "route"),
    [
        (native_router_without_default_examples, "app crash", {"support", "general"}, "support"),
        (native_router_without_default_examples, "app crash", {"general"}, "general"),
        (aurelio_router, "my invoice", set(), "billing"),
        (aurelio_router, "my invoice", {"support", "general"}, "general"),
    ],
)
async def test_a_semantic_router_step_takes_its_filter_from_the_state(saver, build, query, allowed, route):
    step = ComponentStep("route_query", build(), output_state="route",
                         input_map={"source": "query", "route_filter": "allowed"})
    pipeline = Pipeline([step], state_type=FilteredState, checkpointer=saver)
    result = await pipeline.invoke({"query": query, "allowed": allowed, "trail": ["in"]}, thread_id="filtered")
    assert (result["route"], result["trail"]) == (route, ["in"])
