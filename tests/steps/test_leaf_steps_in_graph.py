"""A component, two state operators, a log step and a terminator in one real graph run."""

import operator
from typing import Annotated, TypedDict

import pytest

from step_graphs import run_steps
from vorl_core import Component, EventEmitter, ParameterKind
from vorl_core.schema import ArgUsages, MethodSignature, ParameterInfo, RunProfile
from vorl_pipeline.steps.component_step import ComponentStep
from vorl_pipeline.steps.log_step import LogStep
from vorl_pipeline.steps.state_operator_step import StateOperatorStep
from vorl_pipeline.steps.terminator_step import TerminatorStep

DOCUMENTS = ["RAG pairs retrieval with generation.", "Retrieval finds passages.", "Generation writes answers."]


class Retriever(Component):
    """Returns the documents that mention the query, at most top_k of them."""

    async def _run(self, query, top_k=2, event_emitter=None):
        await event_emitter.emit(f"retrieving {query}")
        return [doc for doc in DOCUMENTS if query.lower() in doc.lower()][:top_k]


class LegacyRetriever:
    """The same work, declared through a run profile only."""

    run_profile = RunProfile(
        method_signatures={
            "_run": MethodSignature(
                parameters={
                    "query": ParameterInfo(kind=ParameterKind.POSITIONAL_OR_KEYWORD),
                    "top_k": ParameterInfo(kind=ParameterKind.POSITIONAL_OR_KEYWORD, default=2),
                    "event_emitter": ParameterInfo(kind=ParameterKind.KEYWORD_ONLY),
                }
            )
        },
        arg_usages=ArgUsages(required=["query"]),
    )

    async def run(self, query, top_k=2, event_emitter=None):
        return await Retriever()._run(query, top_k, event_emitter)


class RagState(TypedDict, total=False):
    query: str
    limit: int
    documents: list[str]
    count: int
    shout: str
    trail: Annotated[list[str], operator.add]


def count(data):
    return [len(data["docs"]), ["counted"]]


async def shout(data):
    return data["query"].upper()


@pytest.mark.parametrize("component", [Retriever(), LegacyRetriever()], ids=["modern", "legacy"])
async def test_component_operators_log_and_terminator(component):
    events = []
    emitter = EventEmitter([events.append])
    steps = [
        ComponentStep("retrieve", component, output_state="documents", input_map=["query", {"top_k": "limit"}]),
        StateOperatorStep("count", output_state=["count", "trail"], operation=count, input_map={"docs": "documents"}),
        StateOperatorStep("shout", input_states=["query"], output_state="shout", operation=shout),
        LogStep("report", "Found {count} documents for {query}"),
        TerminatorStep("stop"),
        StateOperatorStep("after", output_state="trail", operation=lambda data: ["after"]),
    ]

    final = await run_steps(
        RagState, steps, {"query": "retrieval", "limit": 5}, context={"event_emitter": emitter}
    )

    assert final == {
        "query": "retrieval",
        "limit": 5,
        "documents": DOCUMENTS[:2],
        "count": 2,
        "shout": "RETRIEVAL",
        "trail": ["counted"],
    }
    assert [event.value for event in events] == ["retrieving retrieval", "Found 2 documents for retrieval"]


async def test_the_same_steps_through_a_pipeline():
    try:
        from vorl_pipeline.pipeline.pipeline import Pipeline
    except ModuleNotFoundError:
        pytest.skip("the Pipeline class has not landed yet")
    if not hasattr(Pipeline, "invoke"):
        pytest.skip("pipeline execution has not landed yet")
    events = []
    steps = [
        ComponentStep("retrieve", Retriever(), output_state="documents", input_map=["query"]),
        LogStep("report", "{query}: {documents}", is_template=True),
        TerminatorStep("stop"),
        StateOperatorStep("after", output_state="trail", operation=lambda data: ["after"]),
    ]
    pipeline = Pipeline(steps, state_type=RagState)
    final = await pipeline.invoke({"query": "answers"}, context={"event_emitter": EventEmitter([events.append])})
    assert final["documents"] == ["Generation writes answers."]
    assert not final.get("trail")  # the step after the terminator never ran
    assert [event.value for event in events][-1] == "answers: ['Generation writes answers.']"
