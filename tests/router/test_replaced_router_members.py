"""A router member with a native fast path, replaced (unittest.mock.patch.object) on the library class that
defines it, on a subclass or on the instance, is the one routing calls; once the replacement ends, routing
answers as before."""

import types
from unittest import mock

import pytest
from model_fakes import ScriptedLMInvoker

from vorl_pipeline.router import LMRouter, RuleBasedRouter
from vorl_pipeline.router.backend.native.lm_router import LMRouterAdapter
from vorl_pipeline.router.router import BaseRouter
from vorl_pipeline.router.rule_based_router import RouterRule, RouterRuleset
from vorl_pipeline.router.schema import RouterOutput


def rule_router():
    ruleset = RouterRuleset(rules=[RouterRule(keywords=["refund"])])
    return RuleBasedRouter({"refund": ruleset}, "general", {"refund", "general"})


def lm_router():
    return LMRouter(ScriptedLMInvoker({"route": "general"}), "general", {"general", "billing"})


async def router_output(self, source, route_filter=None):
    return RouterOutput(route="refund")


async def backend_route(self, source, route_filter=None, **kwargs):
    return "billing"


# name: (router, the object holding the member, its defining class, member, replacement, the replaced answer)
CASES = {
    "router output": (rule_router, lambda router: router, BaseRouter, "_get_router_output", router_output, "refund"),
    "lm backend route": (lm_router, lambda router: router.backend, LMRouterAdapter, "route", backend_route,
                         "billing"),
}


def replacing(target, holder, owner, member, replacement):
    if target == "instance":
        return mock.patch.object(holder, member, types.MethodType(replacement, holder))
    if target == "subclass":
        holder.__class__ = types.new_class("Mine", (type(holder),))
        owner = type(holder)
    return mock.patch.object(owner, member, replacement)


@pytest.mark.parametrize("target", ["class", "subclass", "instance"])
@pytest.mark.parametrize("case", list(CASES))
async def test_a_replaced_router_member_is_called(case, target):
    make, holder_of, owner, member, replacement, replaced_answer = CASES[case]
    router = make()
    before = await router.route("hello")
    assert before != replaced_answer
    with replacing(target, holder_of(router), owner, member, replacement):
        assert await router.route("hello") == replaced_answer
    assert await router.route("hello") == before
