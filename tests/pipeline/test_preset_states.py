"""The preset states RAGState and RAGStateModel, and the pipeline package's exports."""

import json

import pytest
from pydantic import BaseModel
from pydantic import ValidationError as ModelValidationError
from vorl_core import EventEmitter

import vorl_pipeline.pipeline as package
from vorl_pipeline.pipeline import pipeline as pipeline_module
from vorl_pipeline.pipeline import states
from vorl_pipeline.pipeline.states import RAGState, RAGStateModel


def test_rag_state_model_defaults_and_json():
    with pytest.raises(ModelValidationError):
        RAGStateModel()
    first, second = RAGStateModel(user_query="q"), RAGStateModel(user_query="q")
    assert first.model_dump() == {
        "user_query": "q", "queries": [], "retrieval_params": {}, "chunks": [], "history": [], "context": "",
        "response_synthesis_bundle": {}, "response": "", "references": [], "event_emitter": None,
    }
    first.queries.append("x")
    assert second.queries == []
    assert RAGStateModel(user_query="q", references="one source").references == "one source"
    assert RAGStateModel.model_fields["references"].description == (
        "References or sources used in generating the response. Defaults to empty list.")

    def emitter_json(emitter):
        return json.loads(RAGStateModel(user_query="q", event_emitter=emitter).model_dump_json())["event_emitter"]

    active = EventEmitter(handlers=[lambda event: None])
    assert emitter_json(active) == str(active)
    assert emitter_json(EventEmitter()) is None  # an emitter that tests false
    assert emitter_json(None) is None


def test_rag_state_and_package_exports():
    assert list(RAGState.__annotations__) == [
        "user_query", "queries", "retrieval_params", "chunks", "history", "context", "response_synthesis_bundle",
        "response", "references", "event_emitter"]
    assert RAGState.__required_keys__ == frozenset(RAGState.__annotations__)
    assert RAGState.__module__ == "vorl_pipeline.pipeline.states"
    assert issubclass(RAGStateModel, BaseModel)
    assert package.__all__ == ["Pipeline", "RAGState", "RAGStateModel"]
    assert (package.Pipeline, package.RAGState, package.RAGStateModel) == (
        pipeline_module.Pipeline, states.RAGState, states.RAGStateModel)
    assert pipeline_module.INDENTATION == "    "
