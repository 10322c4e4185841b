"""A small retrieval-augmented pipeline: retrieve passages for a question, then answer from them.

Both components are stand-ins that need no network: a keyword retriever over a few documents and a
deterministic "language model" that quotes the best passage. Run with `make example`.
"""

import asyncio

from vorl_core import Component

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.pipeline.states import RAGState
from vorl_pipeline.steps.component_step import ComponentStep
from vorl_pipeline.types import Val

DOCUMENTS = [
    "LangGraph runs a graph of nodes over a shared state and can checkpoint every step.",
    "A retrieval-augmented pipeline fetches passages first and lets a model answer from them.",
    "Pipelines of steps compile into state graphs, so each step becomes one graph node.",
    "Checkpoints let a paused run resume later from where it stopped.",
]


class KeywordRetriever(Component):
    """Ranks documents by the number of question words they contain."""

    def __init__(self, documents):
        self.documents = documents

    async def _run(self, query: str, top_k: int = 2) -> list[str]:
        words = {word.strip("?.,").lower() for word in query.split()}
        scored = sorted(self.documents, key=lambda doc: -len(words & set(doc.lower().rstrip(".").split())))
        return scored[:top_k]


class QuotingModel(Component):
    """Answers with the best passage it was given: deterministic, like a model with temperature 0."""

    async def _run(self, query: str, chunks: list[str]) -> str:
        if not chunks:
            return "I could not find anything about that."
        return f"{chunks[0]} (answering: {query})"


pipeline = Pipeline(
    [
        ComponentStep(
            "retrieve",
            KeywordRetriever(DOCUMENTS),
            output_state="chunks",
            input_map={"query": "user_query", "top_k": Val(2)},
        ),
        ComponentStep(
            "answer",
            QuotingModel(),
            output_state="response",
            input_map={"query": "user_query", "chunks": "chunks"},
        ),
    ],
    state_type=RAGState,
    name="rag",
)


async def main():
    final_state = await pipeline.invoke({"user_query": "How does a retrieval-augmented pipeline answer?"})
    for key, value in final_state.items():
        print(f"{key}: {value}")


if __name__ == "__main__":
    asyncio.run(main())
