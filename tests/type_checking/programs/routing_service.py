"""A routing service over a YAML route file: each question goes to the desk whose examples are
closest in meaning, through a semantic router as the condition of a conditional step."""

import asyncio
from pathlib import Path
from typing import TypedDict

from vorl_core import Component
from vorl_inference.em_invoker.minilm_em_invoker import MiniLMEMInvoker
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.router import SemanticRouter
from vorl_pipeline.router.schema import BackendType, SemanticRouterStrategy
from vorl_pipeline.steps.component_step import ComponentStep
from vorl_pipeline.steps.conditional_step import ConditionalStep

ROUTES = Path(__file__).with_name("routes.yaml")


class Ticket(TypedDict, total=False):
    question: str
    desk: str
    answer: str


class Desk(Component):
    def __init__(self, name: str) -> None:
        self.name = name

    async def _run(self, question: str) -> str:
        return f"{self.name} desk takes {question!r}"


def load_router() -> SemanticRouter:
    router: SemanticRouter = SemanticRouter.from_file(
        BackendType.NATIVE, SemanticRouterStrategy.SIMILARITY, str(ROUTES), "general", {"billing", "general"},
        em_invoker=MiniLMEMInvoker())
    return router


def build(router: SemanticRouter) -> Pipeline:
    desks = {name: ComponentStep(f"answer_{name}", Desk(name), output_state="answer", input_map={"question": "question"})
             for name in ("billing", "general")}
    desks["__default__"] = desks["general"]
    dispatch = ConditionalStep(name="route", branches=desks, condition=router, output_state="desk",
                               input_map={"source": "question"})
    return Pipeline([dispatch], state_type=Ticket, name="routing_service")


async def main() -> None:
    router = load_router()
    await router.embed_routes()
    print(await router.route("I was charged twice"))
    print((await build(router).invoke({"question": "I was charged twice"}))["answer"])


if __name__ == "__main__":
    asyncio.run(main())
