"""LMRouter: routing each kind of source, fallbacks with their reasons, the image preset, many
concurrent calls, and the router as the condition of a pipeline branch."""

import asyncio
from typing import TypedDict

import pytest
from model_fakes import Gate, ScriptedLMInvoker, invoker_builder, user_contents, warnings_of  # noqa: F401
from pydantic import ValidationError

from vorl_inference.schema import Attachment, OutputTransformerType, URLAttachment
from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.router import LMRouter
from vorl_pipeline.router.backend.native.lm_router import LMRouterAdapter
from vorl_pipeline.router.lm_router import LMRouterPresetKwargs
from vorl_pipeline.router.preset.lm_based.image_domain_specific import DEFAULT_MODEL_ID, IMAGE_ROUTER_USER_PROMPT
from vorl_pipeline.router.preset.semantic.image_domain_specific import IMAGE_DOMAIN_SPECIFIC_ROUTES
from vorl_pipeline.router.schema import FallbackReason, RouterOutput
from vorl_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
from vorl_pipeline.steps.state_operator_step import StateOperatorStep

ROUTES = {"general", "billing", "support"}
IMAGE = Attachment.from_bytes(b"\x89PNG\r\n\x1a\n....", filename="invoice.png")
LINK = URLAttachment(url="https://images.example/receipt.png")
FALLING_BACK = "Unable to determine route from backend. Falling back to default route: general."


def by_content(messages):
    """Routes attachments to billing, texts that mention a password to support, the rest to general."""
    contents = user_contents(messages)
    if any(isinstance(item, (Attachment, URLAttachment)) for item in contents):
        return {"route": "billing"}
    return {"route": "support" if any("password" in item for item in contents) else "general"}


def make_router(answer, **kwargs):
    return LMRouter(ScriptedLMInvoker(answer), "general", set(ROUTES), **kwargs)


@pytest.mark.parametrize(
    ("source", "route"),
    [
        ("I forgot my password", "support"),
        ("hello there", "general"),
        (b"\x89PNG\r\n\x1a\n....", "billing"),
        (IMAGE, "billing"),
        (LINK, "billing"),
        (("my password", "is lost"), "support"),
        (("see the scan", IMAGE), "billing"),
    ],
)
async def test_routes_each_kind_of_source(caplog, source, route):
    router = make_router(by_content)
    assert await router.route(source) == route
    assert await router.route(source, output_analytics=True) == RouterOutput(route=route)
    assert await router.run(source=source) == route
    assert caplog.records == []


async def test_the_image_of_an_attachment_reaches_the_model():
    router = make_router(by_content)
    await router.route(LINK)
    await router.route(("receipt", IMAGE))
    assert [user_contents(call) for call in router.backend.lm_invoker.calls] == [(LINK,), ("receipt", IMAGE)]


@pytest.mark.parametrize(
    ("answer", "route_filter", "reason", "router_warnings", "adapter_warnings"),
    [
        (RuntimeError("provider down"), None, FallbackReason.INVOKE_ERROR, [FALLING_BACK],
         ["An error occurred while processing the language model request: provider down"]),
        ("not json at all", None, FallbackReason.INVOKE_ERROR, [FALLING_BACK], None),
        ({"label": "billing"}, None, FallbackReason.NO_ANSWER, [FALLING_BACK], ["Routing returned no result."]),
        ({"route": ""}, None, FallbackReason.NO_ANSWER, [FALLING_BACK], []),
        (None, None, FallbackReason.NO_ANSWER, [FALLING_BACK], []),
        ({"route": ["billing"]}, None, FallbackReason.NO_ANSWER, [FALLING_BACK],
         ["The language model returned a non-string route: ['billing'].", "Routing returned no result."]),
        ({"route": {"billing": 1}}, None, FallbackReason.NO_ANSWER, [FALLING_BACK],
         ["The language model returned a non-string route: {{'billing': 1}}.", "Routing returned no result."]),
        ({"route": "billing"}, {"general", "support"}, FallbackReason.UNKNOWN_ROUTE, [FALLING_BACK],
         ["Route 'billing' not in filter {route_filter}."]),
        ({"route": "unknown"}, None, FallbackReason.UNKNOWN_ROUTE,
         ["The selected route 'unknown' is not in the valid routes: {valid_routes}. Falling back to the default "
          "route: general."], []),
    ],
)
async def test_each_fallback_gives_its_reason_and_warnings(caplog, answer, route_filter, reason, router_warnings, adapter_warnings):
    router = make_router(answer)
    if route_filter:
        route_filter = {route for route in ROUTES if route in route_filter}
    output = await router.route("hello", route_filter=route_filter, output_analytics=True)
    assert output == RouterOutput(route="general", fallback_reason=reason)
    sets = {"route_filter": route_filter, "valid_routes": router.valid_routes}  # printed in their own order
    assert warnings_of(caplog, "LMRouter") == [text.format(**sets) for text in router_warnings]
    if adapter_warnings is not None:
        assert warnings_of(caplog, "LMRouterAdapter") == [text.format(**sets) for text in adapter_warnings]
    assert await router.route("hello", route_filter=route_filter) == "general"


async def test_a_chosen_default_route_is_no_fallback(caplog):
    output = await make_router({"route": "general"}).route("hi", output_analytics=True)
    assert output == RouterOutput(route="general") and output.fallback_reason is None
    assert caplog.records == []


async def test_a_bad_keyword_for_the_model_call_propagates():
    class Narrow(LMRouterAdapter):
        async def _invoke_lm(self, text="", extra_contents=None):
            return {"route": "billing"}

    router = make_router({"route": "billing"})
    router.backend = Narrow(lm_invoker=ScriptedLMInvoker({}))
    assert await router.route("hi") == "billing"
    with pytest.raises(TypeError):
        await router.backend.route("hi", top_p=1)


def test_construction():
    invoker = ScriptedLMInvoker({})
    spare = ScriptedLMInvoker({})
    router = LMRouter(invoker, "general", ROUTES, [spare], "label")
    assert (router.default_route, router.valid_routes, router.output_analytics) == ("general", ROUTES, False)
    assert router.lm_output_key == "label" and router.logger.name == "LMRouter"
    assert isinstance(router.backend, LMRouterAdapter)
    assert (router.backend.lm_invoker, router.backend.fallback_lms, router.backend.lm_output_key) == (invoker, [spare], "label")
    with pytest.raises(PipelineValueError, match="default route 'other' is not in the valid routes"):
        LMRouter(invoker, "other", ROUTES)
    with pytest.raises(TypeError):
        LMRouter(invoker, "general", ROUTES, output_analytics=True)


async def test_the_backends_key_decides_not_the_routers():
    router = make_router({"route": "billing"})
    router.lm_output_key = "label"
    assert await router.route("hi") == "billing"


async def test_from_preset_builds_one_json_invoker_with_the_preset_prompts(invoker_builder):
    router = LMRouter.from_preset("image")
    assert invoker_builder.calls == [{"model_id": DEFAULT_MODEL_ID, "config": {"output_transformer": OutputTransformerType.JSON}}]
    (invoker,) = invoker_builder.invokers
    assert router.backend.lm_invoker is invoker and router.backend.lm_output_key == "route"
    assert invoker.prompt_builder.user_template == IMAGE_ROUTER_USER_PROMPT
    assert '"route": "<Selected Domain Type>"' in invoker.prompt_builder.render()[0]
    assert router.default_route == "general_image"
    assert router.valid_routes == set(IMAGE_DOMAIN_SPECIFIC_ROUTES) and len(router.valid_routes) == 12
    assert await router.route(IMAGE, output_analytics=True) == RouterOutput(route="chart")
    assert user_contents(invoker.calls[0]) == (IMAGE_ROUTER_USER_PROMPT, IMAGE)


async def test_a_preset_answer_outside_the_image_domains_falls_back(invoker_builder):
    invoker_builder.answer = {"route": "unknown"}
    output = await LMRouter.from_preset("image").route(IMAGE, output_analytics=True)
    assert output == RouterOutput(route="general_image", fallback_reason=FallbackReason.UNKNOWN_ROUTE)


@pytest.mark.parametrize(
    "preset_kwargs",
    [None, {}, LMRouterPresetKwargs(), {"valid_routes": ["chart", "general_image"], "default_route": "chart"}],
)
def test_preset_arguments(invoker_builder, preset_kwargs):
    router = LMRouter.from_preset("image", preset_kwargs)
    expected = LMRouterPresetKwargs.model_validate(preset_kwargs or {})
    assert (router.default_route, router.valid_routes) == (expected.default_route, expected.valid_routes)


def test_preset_arguments_reach_the_builders(invoker_builder):
    preset_kwargs = {
        "lm_invoker_kwargs": {"model_id": "scripted/vision", "seed": 7},
        "prompt_builder_kwargs": {"tone": "brief"},
        "lm_output_key": "label",
        "valid_routes": {"chart", "table"},
        "default_route": "table",
    }
    router = LMRouter.from_preset("image", preset_kwargs)
    assert invoker_builder.calls == [{"model_id": "scripted/vision", "config": {"output_transformer": "json"}, "seed": 7}]
    assert invoker_builder.invokers[0].prompt_builder.default_values == {"tone": "brief"}
    assert (router.lm_output_key, router.backend.lm_output_key) == ("label", "label")


async def test_a_preset_with_another_key_always_falls_back(caplog, invoker_builder):
    router = LMRouter.from_preset("image", {"lm_output_key": "label"})
    output = await router.route(IMAGE, output_analytics=True)
    assert output == RouterOutput(route="general_image", fallback_reason=FallbackReason.NO_ANSWER)
    assert warnings_of(caplog, "LMRouter") == [
        "Unable to determine route from backend. Falling back to default route: general_image."
    ]


@pytest.mark.parametrize(
    ("preset_kwargs", "kwargs", "error", "builds_invoker"),
    [
        ({"model": "x"}, {}, ValidationError, False),
        ({"valid_routes": "chart"}, {}, ValidationError, False),
        ("image", {}, ValidationError, False),
        ({"default_route": "x"}, {}, PipelineValueError, True),
        (None, {"default_route": "chart"}, TypeError, True),
        (None, {"temperature": 0}, TypeError, True),
    ],
)
def test_preset_failures(invoker_builder, preset_kwargs, kwargs, error, builds_invoker):
    with pytest.raises(error):
        LMRouter.from_preset("image", preset_kwargs, **kwargs)
    assert bool(invoker_builder.calls) == builds_invoker


def test_from_preset_hands_fallback_models_and_builds_subclasses(invoker_builder):
    class Custom(LMRouter):
        pass

    spare = ScriptedLMInvoker({})
    router = Custom.from_preset("image", fallback_lms=[spare])
    assert type(router) is Custom and router.backend.fallback_lms == [spare]
    with pytest.raises(PipelineValueError, match="Unsupported modality 'video'"):
        LMRouter.from_preset("video")


async def test_concurrent_calls_overlap_and_each_gets_its_own_answer():
    calls = 1000
    gate = Gate(calls)

    async def slow(messages):
        (text,) = user_contents(messages)
        await gate.pass_through()
        return {"route": ["general", "billing", "support"][int(text) % 3]}

    router = make_router(slow)
    async with asyncio.timeout(30):  # guards against a hang; every call waits until all are in flight
        answers = await asyncio.gather(*(router.route(str(i)) for i in range(calls)))
    assert gate.most_waiting == calls
    assert answers == [["general", "billing", "support"][i % 3] for i in range(calls)]


class TicketState(TypedDict, total=False):
    message: str
    route: str
    queue: str


def to_queue(name):
    return StateOperatorStep(name, input_states=[], output_state="queue", operation=lambda inputs: name)


@pytest.mark.parametrize(
    ("message", "queue", "branch", "model_calls"),
    [
        ("I forgot my password", "support_desk", "support", 1),
        ("where is my invoice?", "front_desk", DEFAULT_BRANCH, 1),  # "general" has no branch of its own
        ("", "front_desk", DEFAULT_BRANCH, 0),  # the router refuses an empty source; the step takes the default
    ],
)
async def test_lm_router_as_the_condition_of_a_conditional_step(message, queue, branch, model_calls):
    router = make_router(by_content)
    step = ConditionalStep(
        name="triage",
        branches={"support": to_queue("support_desk"), "billing": to_queue("billing_desk"), DEFAULT_BRANCH: to_queue("front_desk")},
        condition=router,
        output_state="route",
        input_map={"source": "message"},
    )
    result = await Pipeline([step], state_type=TicketState).invoke({"message": message})
    assert (result["queue"], result["route"]) == (queue, branch)
    assert len(router.backend.lm_invoker.calls) == model_calls
