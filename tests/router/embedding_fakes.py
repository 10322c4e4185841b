"""Embedding invokers of the similarity tests: hand-set vectors with recorded calls, and the shared
MiniLM invoker (loaded once per test process)."""

import asyncio
import functools

from vorl_inference.em_invoker import BaseEMInvoker
from vorl_inference.schema import Attachment


class TableEMInvoker(BaseEMInvoker):
    """Answers the vector the table holds for each text (an attachment by its bytes).

    `calls` records what each call was given: one content for an input, a list for a route's
    examples. Texts in `fail_on` make their call raise `failure`; while `gate` holds an unset
    asyncio.Event, calls for route examples wait for it.
    """

    def __init__(self, table, fail_on=(), failure=None):
        self.table = table
        self.calls = []
        self.fail_on = set(fail_on)
        self.failure = failure or RuntimeError("embedding service down")
        self.gate = None

    async def invoke(self, contents):
        self.calls.append(contents)
        if self.gate is not None and isinstance(contents, list):
            await self.gate.wait()
        return await super().invoke(contents)

    async def _invoke(self, contents):
        keys = [content.data if isinstance(content, Attachment) else content for content in contents]
        if any(isinstance(key, str) and key in self.fail_on for key in keys):
            raise self.failure
        return [self.table[key] for key in keys]

    @property
    def route_calls(self):
        """The calls that embedded a route's examples."""
        return [call for call in self.calls if isinstance(call, list)]


async def wait_until(predicate, attempts=500):
    """Yield to the loop until `predicate()` holds."""
    for _ in range(attempts):
        if predicate():
            return
        await asyncio.sleep(0)
    raise AssertionError("condition never held")


@functools.cache
def shared_minilm():
    """The MiniLM invoker of the whole test process (its weights load once)."""
    from vorl_inference.em_invoker.minilm_em_invoker import MiniLMEMInvoker

    return MiniLMEMInvoker()
