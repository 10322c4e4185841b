"""A small retrieval-augmented pipeline: retrieve passages for a question, then answer from them, or say
so when nothing relevant was found.

Both components are stand-ins that need no network: a keyword retriever over a few documents and a
deterministic "language model" that quotes the best passage. Run with `make example`.
"""

import asyncio

from vorl_core import Component

from vorl_pipeline.pipeline.composer import Composer
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.pipeline.states import RAGState
from vorl_pipeline.steps import step, transform
from vorl_pipeline.types import Val

DOCUMENTS = [
    "LangGraph runs a graph of nodes over a shared state and can checkpoint every step.",
    "A retrieval-augmented pipeline fetches passages first and lets a model answer from them.",
    "Pipelines of steps compile into state graphs, so each step becomes one graph node.",
    "Checkpoints let a paused run resume later from where it stopped.",
]


STOP_WORDS = {"a", "an", "the", "how", "does", "do", "what", "is", "of", "to"}


class KeywordRetriever(Component):
    """Ranks documents by the number of question words they contain."""

    def __init__(self, documents):
        self.documents = documents

    async def _run(self, query: str, top_k: int = 2) -> list[str]:
        words = {word.strip("?.,").lower() for word in query.split()} - STOP_WORDS
        scored = [(len(words & set(doc.lower().rstrip(".").split())), doc) for doc in self.documents]
        ranked = sorted((item for item in scored if item[0] > 0), key=lambda item: -item[0])
        return [doc for _, doc in ranked[:top_k]]


class QuotingModel(Component):
    """Answers with the best passage it was given: deterministic, like a model with temperature 0."""

    async def _run(self, query: str, chunks: list[str]) -> str:
        if not chunks:
            return "I could not find anything about that."
        return f"{chunks[0]} (answering: {query})"


pipeline = (
    Composer(Pipeline([], state_type=RAGState, name="rag"))
    .step(KeywordRetriever(DOCUMENTS), {"query": "user_query", "top_k": Val(2)}, "chunks", name="retrieve")
    .when(lambda state: bool(state["chunks"]))
    .then(step(QuotingModel(), "response", {"query": "user_query", "chunks": "chunks"}, name="answer"))
    .otherwise(transform(lambda data: "Nothing in the documents answers that.", output_state="response",
                         name="no_answer"))
    .end()
    .done()
)


async def main():
    for question in ["How does a retrieval-augmented pipeline answer?", "Which cheese melts best?"]:
        final_state = await pipeline.invoke({"user_query": question})
        print(f"{question}\n  chunks: {final_state['chunks']}\n  response: {final_state['response']}")


if __name__ == "__main__":
    asyncio.run(main())
