"""A router member with a native fast path, replaced (unittest.mock.patch.object) on the library class that
defines it, on a subclass or on the instance, is the one routing calls, also after routings that found it
the class's own; once the replacement ends, routing answers as before."""

import types
from unittest import mock

import pytest
from model_fakes import ScriptedDMInvoker, ScriptedLMInvoker

from vorl_inference.schema import ChoiceAnswer, DMOutput
from vorl_pipeline.router import DMRouter, LMRouter, RuleBasedRouter
from vorl_pipeline.router.backend.native.dm_router import DMRouterAdapter
from vorl_pipeline.router.backend.native.lm_router import LMRouterAdapter
from vorl_pipeline.router.router import BaseRouter
from vorl_pipeline.router.rule_based_router import RouterRule, RouterRuleset
from vorl_pipeline.router.schema import RouterOutput


def rule_router():
    ruleset = RouterRuleset(rules=[RouterRule(keywords=["refund"])])
    return RuleBasedRouter({"refund": ruleset}, "general", {"refund", "general"})


def lm_router():
    return LMRouter(ScriptedLMInvoker({"route": "general"}), "general", {"general", "billing"})


def dm_router():
    answer = DMOutput(answers={"route": ChoiceAnswer(choice="general")})
    return DMRouter(ScriptedDMInvoker(answer), {"general": None, "billing": None}, "general")


async def router_output(self, source, route_filter=None):
    return RouterOutput(route="refund")


async def backend_route(self, source, route_filter=None, **kwargs):
    return "billing"


async def base_route(self, source, route_filter=None, output_analytics=None):
    return "billing"


async def dm_attempt(self, source, route_filter=None):
    return RouterOutput(route="billing")


def refused_filter(self, route_filter):
    raise LookupError("refused")


def no_keyword_matches(element, rule):
    return False


def itself(router):
    return router


def its_backend(router):
    return router.backend


ALL_PLACES = ("class", "subclass", "instance")
# name: (router, the object holding the member, its defining class, member, replacement, the replaced answer or
# the error it raises, where it is replaced). A rule step is looked up on RuleBasedRouter itself.
CASES = {
    "router output": (rule_router, itself, BaseRouter, "_get_router_output", router_output, "refund", ALL_PLACES),
    "route filter check": (rule_router, itself, BaseRouter, "_validate_route_filter", refused_filter, LookupError,
                           ALL_PLACES),
    "rule step": (rule_router, itself, RuleBasedRouter, "_match_keywords", staticmethod(no_keyword_matches),
                  "general", ("class",)),
    "lm backend route": (lm_router, its_backend, LMRouterAdapter, "route", backend_route, "billing", ALL_PLACES),
    "dm base route": (dm_router, itself, BaseRouter, "route", base_route, "billing", ALL_PLACES),
    "dm backend route": (dm_router, its_backend, DMRouterAdapter, "route", backend_route, "billing", ALL_PLACES),
    "dm backend attempt": (dm_router, its_backend, DMRouterAdapter, "_select", dm_attempt, "billing", ALL_PLACES),
}
# A source the rule router's own steps route to "refund", for a replaced step to change.
MATCHING_SOURCES = {"rule step": "refund please"}
PLACED_CASES = [(case, place) for case, row in CASES.items() for place in row[-1]]


def replacing(target, holder, owner, member, replacement):
    if target == "instance":
        return mock.patch.object(holder, member, types.MethodType(replacement, holder))
    if target == "subclass":
        holder.__class__ = types.new_class("Mine", (type(holder),))
        owner = type(holder)
    return mock.patch.object(owner, member, replacement)


@pytest.mark.parametrize(("case", "target"), PLACED_CASES)
async def test_a_replaced_router_member_is_called(case, target):
    make, holder_of, owner, member, replacement, replaced_answer, _ = CASES[case]
    router = make()
    source = MATCHING_SOURCES.get(case, "hello")
    before = await router.route(source)
    assert before != replaced_answer
    with replacing(target, holder_of(router), owner, member, replacement):
        if isinstance(replaced_answer, type):
            with pytest.raises(replaced_answer):
                await router.route(source)
        else:
            assert await router.route(source) == replaced_answer
    assert await router.route(source) == before
