"""Pipeline construction, settings, step list, stale-build invalidation and the preset states."""

import asyncio
import re
import sys
import logging
import pydoc
from typing import TypedDict

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from vorl_datastore.cache import InMemoryCache

from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineTypeError, PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.pipeline.states import RAGState
from vorl_pipeline.types import CacheConfig

from pipeline_fakes import KeyedStep


def op(name, reads=(), writes=("out",)):
    return KeyedStep(name, reads, writes)


class QueryState(TypedDict):
    query: str
    out: str


class RecordingStore:
    """A cache store that records what the pipeline asks of it."""

    def __init__(self):
        self.calls = []

    def cache(self, *, key_func=None, name=None):
        self.calls.append({"key_func": key_func, "name": name})
        return lambda func: ("cached", func)


CATCH_TYPE_MESSAGE = ("Pipeline 'catch' must be a non-empty tuple of Exception subclasses. Pass a tuple of "
                      "Exception subclasses and retry.")
CATCH_CLASS_MESSAGE = "Pipeline 'catch' must each be an Exception subclass. Pass only Exception subclasses and retry."


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"state_type": int}, PipelineValueError, "state_type must be a TypedDict or Pydantic model class"),
        ({"input_type": dict}, PipelineValueError, "input_type must be a TypedDict or Pydantic model class"),
        ({"output_type": "text"}, PipelineValueError, "output_type must be a TypedDict or Pydantic model class"),
        ({"context_schema": 3}, PipelineValueError, "context_schema must be a TypedDict or Pydantic model class"),
        ({"fallback": "step", "catch": [ValueError]}, PipelineTypeError, CATCH_TYPE_MESSAGE),
        ({"fallback": "step", "catch": ()}, PipelineTypeError, CATCH_TYPE_MESSAGE),
        ({"fallback": "step", "catch": (ValueError, asyncio.CancelledError)}, PipelineTypeError, CATCH_CLASS_MESSAGE),
        ({"fallback": "step", "catch": (ValueError, "KeyError")}, PipelineTypeError, CATCH_CLASS_MESSAGE),
        ({"cache": CacheConfig(store=RecordingStore())}, PipelineValueError, "needs a name"),
    ],
    ids=["state", "input", "output", "context", "catch-list", "catch-empty", "catch-base-only", "catch-text",
         "cache-unnamed"],
)
def test_constructor_refusals(kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        Pipeline(**kwargs)


@pytest.mark.parametrize("catch", [[ValueError], (), "anything"])
def test_catch_is_stored_unchecked_without_a_fallback(catch):
    assert Pipeline(catch=catch).catch is catch


def test_defaults_and_the_shared_step_list(caplog):
    bare = Pipeline()
    assert (bare.steps, bare.state_type, bare.recursion_limit, bare.name) == ([], RAGState, 30, None)
    assert not bare._state_type_explicit
    assert (bare.checkpointer, bare._cache_wrapper, bare._graph, bare._app) == (None, None, None, None)
    assert bare.catch == (Exception,)
    assert bare.exclusions is bare.exclusions
    with caplog.at_level(logging.WARNING):
        assert bare.graph is None
    assert "Pipeline has no steps, skipping graph building." in caplog.text
    with pytest.raises(PipelineRuntimeError, match="Pipeline has steps but failed to compile"):
        bare._ensure_app_compiled()

    assert Pipeline(state_type=None)._state_type_explicit is False
    assert Pipeline(state_type=RAGState)._state_type_explicit is True
    # The "not given" default reads as such in help(), not as a bare object's address.
    assert "state_type: type[typing.Any] | None = UNSET," in pydoc.render_doc(Pipeline)

    given = [op("a")]
    shared = Pipeline(given)
    assert shared.steps is given
    shared.add_step(op("b"))
    assert [s.name for s in given] == ["a", "b"]
    shared.clear()
    assert shared.steps == [] and [s.name for s in given] == ["a", "b"]

    with pytest.raises(PipelineTypeError, match="step must be a pipeline step"):
        shared.add_step(lambda state: state)
    assert shared.steps == []


class NamedPipeline(Pipeline):
    pass


def test_logger_is_named_after_the_concrete_class():
    assert Pipeline()._logger.name == "Pipeline"
    assert NamedPipeline()._logger.name == "NamedPipeline"


@pytest.mark.parametrize(
    "kwargs, provisioned",
    [
        ({"interrupt_before": "*"}, True),
        ({"interrupt_after": ["a"]}, True),
        ({"interrupt_before": []}, False),
        ({"interrupt_before": ""}, False),
        ({}, False),
    ],
)
def test_in_memory_saver_is_provisioned_for_interrupts(kwargs, provisioned, caplog):
    with caplog.at_level(logging.WARNING):
        pipeline = Pipeline([op("a")], **kwargs)
    assert isinstance(pipeline.checkpointer, InMemorySaver) is provisioned
    warnings = [r for r in caplog.records if "Auto-created an InMemorySaver" in r.getMessage()]
    assert len(warnings) == (1 if provisioned else 0)


def test_given_saver_stays_and_needs_no_data_store_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "vorl_datastore", None)  # the data-store extra is missing
    saver = InMemorySaver()
    pipeline = Pipeline([op("a")], checkpointer=saver, interrupt_before="*")
    assert pipeline.checkpointer is saver
    assert Pipeline._normalize_checkpointer(None) is None
    with pytest.raises(ImportError, match="vorl_datastore"):
        Pipeline(checkpointer=object())


def test_pipeline_cache_is_named_after_the_pipeline():
    store = RecordingStore()
    key = lambda *args, **kwargs: "k"  # noqa: E731
    pipeline = Pipeline(name="answers", cache=CacheConfig(store=store, name="ignored", key_func=key))
    assert store.calls == [{"key_func": key, "name": "pipeline_answers"}]
    marker, wrapped = pipeline._cache_wrapper
    assert marker == "cached" and wrapped == pipeline._invoke_impl
    pipeline.name = "renamed"
    assert store.calls[0]["name"] == "pipeline_answers"

    real = Pipeline(name="real", cache=CacheConfig(store=InMemoryCache()))
    assert asyncio.iscoroutinefunction(real._cache_wrapper)


def test_state_type_setter():
    pipeline = Pipeline([op("a", reads=["query"])])
    pipeline.state_type = RAGState
    assert pipeline._state_type_explicit is False  # same type: nothing changes

    pipeline.graph  # built on the inferred state
    built = pipeline._app
    pipeline.state_type = QueryState
    assert pipeline.state_type is QueryState and pipeline._state_type_explicit
    assert pipeline._app is not None and pipeline._app is not built  # rebuilt at once
    assert pipeline.graph.state_schema is QueryState

    pipeline.state_type = None
    assert pipeline.state_type is RAGState and pipeline._state_type_explicit
    with pytest.raises(PipelineValueError):
        pipeline.state_type = int
    assert pipeline.state_type is RAGState

    unbuilt = Pipeline([op("a")])
    unbuilt._subgraph_eligibility = "stale"
    unbuilt.state_type = QueryState
    assert unbuilt._subgraph_eligibility is None and unbuilt._graph is None


@pytest.mark.parametrize(
    "change",
    [
        lambda p: p.add_step(op("late")),
        lambda p: setattr(p, "steps", [op("other")]),
        lambda p: p.clear(),
        lambda p: setattr(p, "checkpointer", InMemorySaver()),
        lambda p: setattr(p, "fallback", op("rescue")),
        lambda p: setattr(p, "interrupt_before", ["a"]),
        lambda p: setattr(p, "interrupt_after", "*"),
    ],
    ids=["add_step", "assign-steps", "clear", "checkpointer", "fallback", "interrupt_before", "interrupt_after"],
)
def test_changes_read_at_build_drop_every_cache(change):
    pipeline = Pipeline([op("a", reads=["query"])])
    pipeline._ensure_app_compiled()
    assert pipeline._inferred_schemas is not None
    change(pipeline)
    assert (pipeline._graph, pipeline._app, pipeline._inferred_schemas, pipeline._inferred_schema_step_ids) == (
        None, None, None, None)


def test_a_failed_rebuild_leaves_nothing_half_built():
    pipeline = Pipeline([op("a")])
    pipeline._ensure_app_compiled()
    pipeline.steps.append("not a step")
    with pytest.raises(PipelineRuntimeError, match="Failed to build the pipeline graph") as info:
        pipeline.build_graph()
    assert isinstance(info.value.__cause__, AttributeError)
    assert (pipeline._graph, pipeline._app) == (None, None)
    with pytest.raises(PipelineRuntimeError, match="Failed to build the pipeline graph"):
        pipeline._ensure_app_compiled()


def test_exclusions_rebuild_and_refresh_inferred_keys():
    pipeline = Pipeline([op("a", reads=["query"], writes=["docs"]), op("b", reads=["docs", "topic"])])
    assert set(pipeline._get_effective_input_type().__annotations__) == {"query", "topic"}
    pipeline.exclusions.exclude("a")
    assert pipeline.exclusions.list_excluded() == ["a"]
    assert set(pipeline._get_effective_input_type().__annotations__) == {"docs", "topic"}
    assert "a" not in pipeline.graph.nodes
    pipeline.exclusions.include("a")
    assert set(pipeline._get_effective_input_type().__annotations__) == {"query", "topic"}
    assert "a" in pipeline.graph.nodes
