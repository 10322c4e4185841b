"""ClassifierRouter over any router adapter: construction, fallbacks, analytics, configuration errors."""

import asyncio
import subprocess
import sys
import logging
from typing import TypedDict

import pytest
from router_fakes import ScriptedAdapter

from vorl_pipeline.exceptions import PipelineNotImplementedError, PipelineValueError, RouterProviderError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.router import ClassifierRouter
from vorl_pipeline.router.schema import FallbackReason, RouterOutput
from vorl_pipeline.steps.component_step import ComponentStep

ROUTES = {"billing", "support", "general"}


def router_over(answer):
    return ClassifierRouter(ScriptedAdapter(answer), "general", ROUTES)


@pytest.mark.parametrize("backend", [{"route": "billing"}, object(), ClassifierRouter])
def test_backend_must_be_a_router_adapter(backend):
    with pytest.raises(PipelineValueError) as raised:
        ClassifierRouter(backend, "nowhere", ROUTES)  # the backend is judged before the default route
    assert str(raised.value) == "backend must be a router adapter instance. Pass a valid adapter and retry."


def test_fields_and_default_route_check():
    adapter = ScriptedAdapter()
    router = ClassifierRouter(backend=adapter, default_route="general", valid_routes=ROUTES)
    assert router.backend is adapter and router.valid_routes is ROUTES and router.output_analytics is False
    assert router.logger.name == "ClassifierRouter"
    with pytest.raises(PipelineValueError, match="The provided default route 'nowhere' is not in the valid routes"):
        ClassifierRouter(adapter, "nowhere", ROUTES)


async def test_route_and_filter_reach_the_backend():
    router = router_over("billing")
    assert await router.route("pay my bill", {"billing", "general"}) == "billing"
    assert await router.route("again") == "billing"
    assert router.backend.calls == [("pay my bill", {"route_filter": {"billing", "general"}}), ("again", {"route_filter": None})]


async def test_no_route_gives_the_default_route_silently(caplog):
    router = router_over(None)
    with caplog.at_level(logging.DEBUG, logger="ClassifierRouter"):
        output = await router.route("hello", output_analytics=True)
    assert output == RouterOutput(route="general")
    assert [r for r in caplog.records if r.name == "ClassifierRouter"] == []


@pytest.mark.parametrize("answer", ["", "refunds"])
async def test_labels_outside_the_valid_routes_fall_back_in_the_framework(caplog, answer):
    with caplog.at_level(logging.WARNING, logger="ClassifierRouter"):
        output = await router_over(answer).route("hello", output_analytics=True)
    assert output == RouterOutput(route="general", fallback_reason=FallbackReason.UNKNOWN_ROUTE)
    assert [r.getMessage() for r in caplog.records][0].startswith(f"The selected route {answer!r} is not in the valid routes")


@pytest.mark.parametrize(
    "failure",
    [
        RouterProviderError("Routing failed. Check the router configuration and the provider connection, then retry."),
        RuntimeError("model exploded"),
        KeyError("label"),
    ],
)
async def test_a_failing_backend_gives_the_default_route_with_the_invoke_error_reason(caplog, failure):
    router = router_over(failure)
    with caplog.at_level(logging.WARNING, logger="ClassifierRouter"):
        assert await router.route("hello") == "general"
        output = await router.route("hello", output_analytics=True)
    assert output == RouterOutput(route="general", fallback_reason=FallbackReason.INVOKE_ERROR)
    assert [r.getMessage() for r in caplog.records] == [
        f"Classifier routing failed: {failure}. Falling back to default route: general."
    ] * 2
    router.backend.answer = "support"
    assert await router.route("hello") == "support"  # the router keeps working


async def test_the_failure_line_keeps_secrets_out(caplog):
    router = router_over(ConnectionError("POST https://user:hunter2@models.internal/v1?api_key=abc failed"))
    with caplog.at_level(logging.WARNING, logger="ClassifierRouter"):
        assert await router.route("hello") == "general"
    (line,) = [r.getMessage() for r in caplog.records]
    assert "hunter2" not in line and "abc" not in line and line.startswith("Classifier routing failed: POST https://")


@pytest.mark.parametrize(
    "configuration_error",
    [
        PipelineValueError("Non-str input requires an embedding invoker. Pass an embedding invoker and retry."),
        PipelineNotImplementedError("Subclass doesn't implement the _model property. Override _model in the subclass."),
    ],
)
async def test_configuration_errors_reach_the_caller(configuration_error):
    with pytest.raises(type(configuration_error)) as raised:
        await router_over(configuration_error).route(b"\x89PNG")
    assert raised.value is configuration_error


async def test_cancellation_and_exits_pass_through():
    with pytest.raises(asyncio.CancelledError):
        await router_over(asyncio.CancelledError()).route("hello")
    with pytest.raises(KeyboardInterrupt):
        await router_over(KeyboardInterrupt()).route("hello")


async def test_a_cancelled_routing_call_stays_cancelled():
    class SlowAdapter(ScriptedAdapter):
        async def route(self, source, **kwargs):
            await asyncio.sleep(10)

    task = asyncio.ensure_future(ClassifierRouter(SlowAdapter(), "general", ROUTES).route("hello"))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


class State(TypedDict, total=False):
    query: str
    route: str


async def test_router_in_a_pipeline_writes_the_route_or_the_fallback():
    router = router_over("support")
    pipeline = Pipeline(
        [ComponentStep("route_query", router, output_state="route", input_map={"source": "query"})], state_type=State
    )
    assert await pipeline.invoke({"query": "my app crashes"}) == {"query": "my app crashes", "route": "support"}
    router.backend.answer = RuntimeError("down")
    assert await pipeline.invoke({"query": "my app crashes"}) == {"query": "my app crashes", "route": "general"}


def test_the_classifier_modules_import_without_the_model_libraries():
    probe = (
        "import sys;"
        "from vorl_pipeline.router import ClassifierRouter;"
        "from vorl_pipeline.router.backend.llmrouter import LLMRouterKNNAdapter, LLMRouterMLPAdapter, LLMRouterSVMAdapter;"
        "import vorl_pipeline.router.backend.llmrouter.config, vorl_pipeline.router.backend.llmrouter.utils;"
        "print(sorted({m.split('.')[0] for m in sys.modules} & {'torch', 'sklearn', 'llmrouter', 'transformers'}))"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "[]"
