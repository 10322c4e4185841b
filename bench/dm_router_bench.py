"""The decision-model router against the plain Python a user would write instead over the same decision
model: one choice question over the routes asked through the DM component, its choice taken when it names
an offered route, else the default route. Paired interleaved rounds (bench.pairing): medians of the paired
ratios and the number of rounds. Both sides are coroutines awaited the same way, since a router runs inside
an asynchronous graph node."""

import asyncio

from bench.router_bench import report_routing
from vorl_inference.component import DMComponent
from vorl_inference.dm_invoker import BaseDMInvoker
from vorl_inference.schema import ChoiceAnswer, DMOutput, DMQuestion, TokenUsage
from vorl_pipeline.router import DMRouter
from vorl_pipeline.router.backend.native.dm_router.dm_router_adapter import DEFAULT_DM_INSTRUCTIONS

CRITERIA = {"billing": "Invoices, payments and refunds", "support": "Technical problems", "general": None}
QUESTION = "where is my invoice?"
ANSWER = DMOutput(
    answers={"route": ChoiceAnswer(choice="billing", confidence=0.9,
                                   probabilities={"billing": 0.9, "support": 0.07, "general": 0.03})},
    token_usage=TokenUsage(input_tokens=12, output_tokens=3),
)


class _Model(BaseDMInvoker):
    async def _invoke(self, state, questions, hyperparameters):
        return ANSWER


async def _python_route(component, source):
    output = await component._invoke_dm(source, {"route": DMQuestion.choice(DEFAULT_DM_INSTRUCTIONS, CRITERIA)})
    answer = output.answers.get("route")
    if isinstance(answer, ChoiceAnswer) and answer.choice in CRITERIA:
        return answer.choice
    return "general"


def bench_dm_router_call():
    router = DMRouter(_Model(), CRITERIA, "general")
    component = DMComponent(dm_invoker=_Model())
    assert asyncio.run(router.route(QUESTION)) == asyncio.run(_python_route(component, QUESTION)) == "billing"
    report_routing("DMRouter.route vs hand-written routing through the DM component",
                   lambda: router.route(QUESTION), lambda: _python_route(component, QUESTION), 2_000)


CASES = [bench_dm_router_call]

if __name__ == "__main__":
    for case in CASES:
        case()
