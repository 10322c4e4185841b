"""Retrieval-augmented answers with the Composer: a retriever and a model as components, a branch for
questions the documents do not answer."""

import asyncio
from typing import Any

from vorl_core import Component
from vorl_pipeline.pipeline.composer import Composer
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.pipeline.states import RAGState
from vorl_pipeline.steps import step, transform
from vorl_pipeline.types import Val

DOCUMENTS = ["A pipeline is a list of steps.", "A router picks a route.", "A step reads and writes the state."]


class KeywordRetriever(Component):
    def __init__(self, documents: list[str]) -> None:
        self.documents = documents

    async def _run(self, query: str, top_k: int = 3) -> list[str]:
        words = set(query.lower().split())
        return [document for document in self.documents if words & set(document.lower().split())][:top_k]


class QuotingModel(Component):
    async def _run(self, query: str, chunks: list[str], **options: Any) -> str:
        return f"{query}: {' '.join(chunks)}"


def nothing_found(data: dict[str, Any]) -> str:
    return "Nothing in the documents answers that."


def build() -> Pipeline:
    return (
        Composer(Pipeline([], state_type=RAGState, name="rag"))
        .step(KeywordRetriever(DOCUMENTS), {"query": "user_query", "top_k": Val(2)}, "chunks", name="retrieve")
        .when(lambda state: bool(state["chunks"]))
        .then(step(QuotingModel(), "response", {"query": "user_query", "chunks": "chunks"}, name="answer"))
        .otherwise(transform(nothing_found, output_state="response", name="no_answer"))
        .end()
        .done()
    )


async def main() -> None:
    pipeline = build()
    final_state = await pipeline.invoke({"user_query": "What does a router pick?"})
    print(final_state["response"])
    print(pipeline.get_mermaid_diagram())


if __name__ == "__main__":
    asyncio.run(main())
