"""Route a question by meaning, then answer it in the desk that handles its topic.

A `SemanticRouter` over the offline MiniLM sentence model compares each question with a few example
questions per desk and picks the closest desk; the question goes to the general desk when no desk is
close enough. The router is the condition of a `ConditionalStep`, whose branch for the chosen desk
answers. Each desk's "model" is a deterministic stand-in that answers from its own notes, so the
example needs no network. Run with `make example`.
"""

import asyncio
from typing import TypedDict

from vorl_core import Component
from vorl_inference.em_invoker.minilm_em_invoker import MiniLMEMInvoker

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.router import SemanticRouter
from vorl_pipeline.steps.component_step import ComponentStep
from vorl_pipeline.steps.conditional_step import ConditionalStep

DESKS = {
    "billing": (
        ["I was charged twice this month", "Can I get a copy of my invoice?", "Why is my bill higher than usual?"],
        "Billing desk: duplicate charges are refunded within five working days; invoices are under Account > Billing.",
    ),
    "shipping": (
        ["Where is my package?", "When will my order arrive?", "My delivery is late"],
        "Shipping desk: orders leave the warehouse in one day and arrive in three to five; track them under Orders.",
    ),
    "tech_support": (
        ["The app crashes when I open it", "I can't log in to my account", "The website shows an error page"],
        "Tech support: update the app, then reset your password from the sign-in page if you still cannot log in.",
    ),
    "cooking": (
        ["How long should I boil an egg?", "Give me a recipe for pancakes", "What can I cook with chicken and rice?"],
        "Kitchen desk: for a soft egg boil six minutes, for a hard one ten; then cool it in cold water.",
    ),
}
GENERAL_ANSWER = "General desk: I am not sure which desk handles that; a person will get back to you."
QUESTIONS = [
    "There are two identical payments on my statement",
    "My parcel still hasn't been delivered",
    "The program freezes every time I start it",
    "How do I make a soft-boiled egg?",
    "What is the capital of Mongolia?",
]


class State(TypedDict, total=False):
    question: str
    desk: str
    answer: str


class DeskModel(Component):
    """Answers every question from the desk's notes: deterministic, like a model with temperature 0."""

    def __init__(self, notes: str):
        self.notes = notes

    async def _run(self, question: str) -> str:
        return f"{self.notes} (question: {question!r})"


def desk_step(name: str, notes: str) -> ComponentStep:
    return ComponentStep(f"answer_{name}", DeskModel(notes), output_state="answer", input_map={"question": "question"})


def build_pipeline(router: SemanticRouter) -> Pipeline:
    branches = {name: desk_step(name, notes) for name, (_, notes) in DESKS.items()}
    # The general desk also takes any route that has no desk of its own.
    branches["general"] = branches["__default__"] = desk_step("general", GENERAL_ANSWER)
    dispatch = ConditionalStep(
        name="route_question",
        branches=branches,
        condition=router,
        output_state="desk",
        input_map={"source": "question"},
    )
    return Pipeline([dispatch], state_type=State, name="help_desk")


async def main():
    router = SemanticRouter.native(
        default_route="general",
        valid_routes={*DESKS, "general"},
        em_invoker=MiniLMEMInvoker(),
        route_examples={name: examples for name, (examples, _) in DESKS.items()},
        similarity_threshold=0.35,
    )
    await router.embed_routes()  # embeds every desk's examples once, before the first question
    pipeline = build_pipeline(router)
    for question in QUESTIONS:
        final_state = await pipeline.invoke({"question": question})
        print(f"{question}\n  -> {final_state['desk']}: {final_state['answer']}")


if __name__ == "__main__":
    asyncio.run(main())
