"""SimilarityBasedRouter: its own argument checks, routing through the native backend, fallbacks and
the route embedding cache it exposes."""

import asyncio
import json
import logging
import math

import pytest
from embedding_fakes import TableEMInvoker, wait_until

from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineValueError
from vorl_pipeline.router import SimilarityBasedRouter
from vorl_pipeline.router.schema import FallbackReason, RouterOutput

TABLE = {"q": [1.0, 0.0], "far": [-1.0, 0.0], "crash": [3.0, 4.0], "invoice": [0.0, 1.0], "hello": [7.0, 24.0]}
EXAMPLES = {"support": ["crash"], "billing": ["invoice"], "general": ["hello"]}


@pytest.fixture
def invoker():
    return TableEMInvoker(dict(TABLE))


@pytest.fixture
def router(invoker):
    return SimilarityBasedRouter(invoker, dict(EXAMPLES), "general", similarity_threshold=0.6)


def router_errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "SimilarityBasedRouter" and r.levelno == logging.ERROR]


@pytest.mark.parametrize("threshold", [0, 1, 0.0, 1.0])
def test_thresholds_at_the_bounds_are_accepted(invoker, threshold):
    router = SimilarityBasedRouter(invoker, dict(EXAMPLES), "general", threshold)
    assert router.backend.similarity_threshold is threshold and router.similarity_threshold is threshold


THRESHOLD = "The similarity threshold must be between 0 and 1. Pass a threshold in this range and retry."
EXAMPLES_MESSAGE = (
    "route_examples must be a non-empty dictionary mapping route names to lists of example texts. Pass a non-empty "
    "dictionary and retry."
)


@pytest.mark.parametrize(
    ("examples", "default_route", "threshold", "message"),
    [
        ({}, "general", 2, EXAMPLES_MESSAGE),
        ([("general", ["hello"])], "general", 0.5, EXAMPLES_MESSAGE),
        (EXAMPLES, "general", -0.01, THRESHOLD),
        (EXAMPLES, "general", 1.01, THRESHOLD),
        (EXAMPLES, "general", math.nan, THRESHOLD),
        (EXAMPLES, "general", math.inf, THRESHOLD),
        (EXAMPLES, "general", True, THRESHOLD),
        (EXAMPLES, "general", "0.5", THRESHOLD),
        (EXAMPLES, "sales", 2, THRESHOLD),
        ({"a": ["x"]}, "sales", 0.5, "The default route 'sales' must be present in route_examples keys: {'a'}. Use one "
                                     "of these routes as the default route."),
        ({"a": [], "b": ["x"], "c": []}, "b", 0.5, "Empty example lists found for routes: ['a', 'c']. Add at least one "
                                                   "example to each route and retry."),
    ],
)
def test_refused_arguments_are_logged_once_and_raised(invoker, caplog, examples, default_route, threshold, message):
    with pytest.raises(PipelineValueError) as refused:
        SimilarityBasedRouter(invoker, examples, default_route, threshold)
    assert str(refused.value) == message
    assert router_errors(caplog) == [message]


def test_the_default_route_message_lists_every_key(invoker):
    with pytest.raises(PipelineValueError) as refused:
        SimilarityBasedRouter(invoker, {"a": ["x"], "b": []}, "sales")
    assert "keys: {" in str(refused.value) and "'a'" in str(refused.value) and "'b'" in str(refused.value)


def test_the_router_wraps_one_native_backend_over_its_examples(invoker, router):
    assert router.em_invoker is invoker and router.backend.em_invoker is invoker
    assert router.backend.route_examples is router.route_examples
    assert router.backend._get_trace_component_name() == "SimilarityBasedRouter"
    assert router.valid_routes == {"support", "billing", "general"} and router.output_analytics is False
    assert router._route_embeddings == {} and invoker.calls == []


@pytest.mark.parametrize(("source", "route"), [("q", "support"), ("far", "general")])
async def test_routing_falls_back_silently_when_no_route_reaches_the_threshold(router, caplog, source, route):
    assert await router.route(source) == route
    assert await router.run(source=source) == route
    assert not [r for r in caplog.records if r.name == "SimilarityBasedRouter"]


async def test_a_route_named_with_the_empty_text_is_never_answered(invoker):
    router = SimilarityBasedRouter(invoker, {"": ["crash"], "general": ["hello"]}, "general")
    assert await router._select_route("q") == "general"


async def test_a_backend_failure_falls_back_with_a_warning_and_invoke_error(invoker, router, caplog):
    invoker.fail_on = {"q"}
    assert await router.route("q") == "general"
    assert await router.route("q", output_analytics=True) == RouterOutput(
        route="general", fallback_reason=FallbackReason.INVOKE_ERROR
    )
    warnings = [r.getMessage() for r in caplog.records if r.name == "SimilarityBasedRouter"]
    assert warnings[0] == (
        "An error occurred while processing the similarity-based routing. Falling back to the default route: general.\n"
        "Error message: Similarity routing failed. Check the embedding invoker and the route definitions, then retry."
    )


async def test_an_invalid_route_filter_reaches_the_caller(router):
    with pytest.raises(PipelineValueError, match="invalid routes"):
        await router.route("q", route_filter={"general", "sales"})


async def test_a_value_error_of_the_backend_reaches_the_caller(router, monkeypatch):
    async def refuse(source, route_filter=None):
        raise PipelineValueError("Route filter contains invalid routes: {'x'}.")

    monkeypatch.setattr(router.backend, "route", refuse)
    with pytest.raises(PipelineValueError, match="invalid routes"):
        await router.route("q")


class ShortInvoker(TableEMInvoker):
    """Answers one vector fewer than it was given contents."""

    async def _invoke(self, contents):
        return (await super()._invoke(contents))[:-1]


def failing_invoker(failure):
    return TableEMInvoker(dict(TABLE), fail_on={"q"}, failure=failure)


@pytest.mark.parametrize(
    "make_invoker",
    [
        lambda: failing_invoker(json.JSONDecodeError("Expecting value", "<html>", 0)),
        lambda: failing_invoker(ValueError("This text model cannot embed images.")),
        lambda: failing_invoker(PipelineValueError("The provider refused the input.")),
        lambda: ShortInvoker(dict(TABLE)),
        lambda: TableEMInvoker({**TABLE, "q": [1.0, 0.0, 0.0]}),
    ],
    ids=["malformed-json", "client-value-error", "coded-value-error-of-the-call", "vector-count", "wrong-width"],
)
async def test_provider_failures_fall_back_whatever_their_kind(make_invoker, caplog):
    router = SimilarityBasedRouter(make_invoker(), dict(EXAMPLES), "general", similarity_threshold=0.6)
    with caplog.at_level(logging.WARNING, logger="SimilarityBasedRouter"):
        output = await router.route("q", output_analytics=True)
    assert output == RouterOutput(route="general", fallback_reason=FallbackReason.INVOKE_ERROR)
    [warning] = [r.getMessage() for r in caplog.records if r.name == "SimilarityBasedRouter"]
    assert warning.startswith("An error occurred while processing the similarity-based routing.")


async def test_a_cancelled_routing_call_stays_cancelled(invoker, router):
    invoker.gate = asyncio.Event()
    routing = asyncio.create_task(router.route("q"))
    await wait_until(lambda: len(invoker.calls) == 2)
    routing.cancel()
    with pytest.raises(asyncio.CancelledError):
        await routing


async def test_the_cache_fills_lazily_and_clear_cache_empties_it_in_place(invoker, router):
    await router.route("q", route_filter={"general", "support"})
    cache = router._route_embeddings
    assert set(cache) == {"general", "support"}
    router.clear_cache()
    assert cache == {} and router._route_embeddings is cache
    invoker.calls.clear()
    assert await router.route("q") == "support"
    assert sorted(map(tuple, invoker.route_calls)) == [("crash",), ("hello",), ("invoice",)]


async def test_ensure_route_embeddings_fills_the_whole_cache(invoker, router):
    await router._ensure_route_embeddings()
    assert set(router._route_embeddings) == set(EXAMPLES)
    invoker.calls.clear()
    await router.route("q")
    assert invoker.calls == ["q"]


async def test_assigning_the_cache_replaces_the_backends(invoker, router):
    router._route_embeddings = {"support": [[1.0, 0.0]], "billing": [[0.0, 1.0]], "general": [[-1.0, 0.0]]}
    assert await router.route("q") == "support" and invoker.calls == ["q"]
    assert router.backend._route_embeddings is router._route_embeddings


async def test_routes_added_after_construction_are_no_candidates(invoker, router):
    router.route_examples["sales"] = ["q"]  # the exact match of the input, but not a valid route
    router._route_embeddings["leads"] = [[1.0, 0.0]]
    assert await router.route("q", output_analytics=True) == RouterOutput(route="support")
    assert router.valid_routes == set(EXAMPLES)
    assert ["q"] not in invoker.route_calls  # the invalid route is not even embedded
