"""The model-driven and rule routers against the plain Python a user would write instead over the same
model (or the same keyword rules), in paired interleaved rounds (bench.pairing): medians of the paired
ratios and the number of rounds. Both sides are coroutines awaited the same way, since a router runs
inside an asynchronous graph node."""

import asyncio
import re
import time

from bench.pairing import pair, pair_sync, report_rates, report_times
from vorl_inference.component import LMComponent
from vorl_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorl_inference.schema import OutputTransformerType
from vorl_pipeline.router import LMRouter, RuleBasedRouter
from vorl_pipeline.router.rule_based_router import RouterRule, RouterRuleset

ROUTES = {"general", "billing", "support"}
SLOW_CALL_SECONDS = 0.05
CONCURRENT_CALLS = 1000
QUESTION = "where is my invoice?"


class _Model(BaseLMInvoker):
    def __init__(self, delay=0.0):
        super().__init__(model_id="bench/router", config={"output_transformer": OutputTransformerType.JSON})
        self.delay = delay

    async def _invoke(self, messages, **kwargs):
        if self.delay:
            await asyncio.sleep(self.delay)
        return '{"route": "billing"}'


async def _python_route(component, source):
    answer = await component._invoke_lm(text=source)
    route = answer.get("route") if isinstance(answer, dict) else None
    return route if isinstance(route, str) and route in ROUTES else "general"


def _awaited(call, repeat):
    """Runs `await call()` `repeat` times in one event loop."""

    async def drive():
        for _ in range(repeat):
            await call()

    asyncio.run(drive())


def report_routing(title, route, by_hand, repeat):
    """Prints the paired rounds of `repeat` awaited calls of `route()` against `by_hand()`."""
    report_times(title, pair_sync(lambda n: _awaited(route, n), lambda n: _awaited(by_hand, n), repeat), "by hand")


def bench_lm_router_call():
    router = LMRouter(_Model(), "general", ROUTES)
    component = LMComponent(lm_invoker=_Model())
    assert asyncio.run(router.route(QUESTION)) == asyncio.run(_python_route(component, QUESTION)) == "billing"
    report_routing("LMRouter.route vs hand-written routing through the LM component",
                   lambda: router.route(QUESTION), lambda: _python_route(component, QUESTION), 2_000)


def bench_lm_router_concurrency():
    router = LMRouter(_Model(delay=SLOW_CALL_SECONDS), "general", ROUTES)
    component = LMComponent(lm_invoker=_Model(delay=SLOW_CALL_SECONDS))

    def rate(route):
        async def many():
            await asyncio.gather(*(route(f"question {i}") for i in range(CONCURRENT_CALLS)))

        start = time.perf_counter()
        asyncio.run(many())
        return CONCURRENT_CALLS / (time.perf_counter() - start)

    report_rates(f"{CONCURRENT_CALLS} concurrent LMRouter.route calls of a {SLOW_CALL_SECONDS * 1e3:.0f} ms model",
                 pair(rate, router.route, lambda source: _python_route(component, source)), "by hand")


# Keyword rules as the router holds them, and the same test written by hand: the text without characters
# that are neither letters, numerals nor whitespace, lower-cased, searched for each keyword.
KEYWORDS = {"billing": ["invoice", "refund", "charge"], "support": ["broken", "error", "crash"]}
NON_ALPHANUMERIC = re.compile(r"[^\w\s]+|_")


def _python_rules(text):
    cleaned = NON_ALPHANUMERIC.sub("", text).lower()
    for route, keywords in KEYWORDS.items():
        if any(keyword.lower() in cleaned for keyword in keywords):
            return route
    return "general"


async def _python_rule_route(text):
    return _python_rules(text)


def bench_rule_router_call():
    rulesets = {route: RouterRuleset(rules=[RouterRule(keywords=keywords, case_sensitive=False)])
                for route, keywords in KEYWORDS.items()}
    router = RuleBasedRouter(rulesets, "general", ROUTES)
    for text in (QUESTION, "The app shows an ERROR!", "hello"):
        assert asyncio.run(router.route(text)) == _python_rules(text), text
    report_routing("RuleBasedRouter.route vs the same keyword test by hand",
                   lambda: router.route(QUESTION), lambda: _python_rule_route(QUESTION), 5_000)


CASES = [bench_lm_router_call, bench_lm_router_concurrency, bench_rule_router_call]

if __name__ == "__main__":
    for case in CASES:
        case()
