"""Model-driven routers against a hand-written Python router over the same scripted model."""

import asyncio
import time

from vorl_inference.component import LMComponent
from vorl_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorl_inference.schema import OutputTransformerType
from vorl_pipeline.router import LMRouter

ROUTES = {"general", "billing", "support"}
SLOW_CALL_SECONDS = 0.05
CONCURRENT_CALLS = 1000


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


def bench_lm_router_call():
    from bench.run import compare  # run.py loads this module while it starts

    router = LMRouter(_Model(), "general", ROUTES)
    component = LMComponent(lm_invoker=_Model())

    async def ours(n):
        for _ in range(n):
            await router.route("where is my invoice?")

    async def theirs(n):
        for _ in range(n):
            await _python_route(component, "where is my invoice?")

    compare("LMRouter.route vs hand-written routing through the LM component", lambda n: asyncio.run(ours(n)),
            lambda n: asyncio.run(theirs(n)), 2_000)


def bench_lm_router_concurrency():
    router = LMRouter(_Model(delay=SLOW_CALL_SECONDS), "general", ROUTES)

    async def many():
        await asyncio.gather(*(router.route(f"question {i}") for i in range(CONCURRENT_CALLS)))

    async def one():
        await router.route("question")

    start = time.perf_counter()
    asyncio.run(one())
    single = time.perf_counter() - start
    start = time.perf_counter()
    asyncio.run(many())
    concurrent = time.perf_counter() - start
    print(f"{CONCURRENT_CALLS} concurrent LMRouter.route calls of a {SLOW_CALL_SECONDS * 1e3:.0f} ms model"
          f"{'':<8} {concurrent * 1e3:9.1f} ms  vs one call {single * 1e3:7.1f} ms  ratio {concurrent / single:5.2f}")


CASES = [bench_lm_router_call, bench_lm_router_concurrency]
