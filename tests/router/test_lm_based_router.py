"""LMBasedRouter and NativeLMBasedAdapter (deprecated): deprecation notices, the request made from
each source, the route read from each answer, fallbacks with their reasons, and the image preset."""

import logging

import pytest
from model_fakes import ScriptedLMInvoker, invoker_builder, user_contents, warnings_of  # noqa: F401
from pydantic import BaseModel, ValidationError

from vorl_inference.prompt_builder import PromptBuilder
from vorl_inference.request_processor import LMRequestProcessor, UsesLM
from vorl_inference.schema import Attachment, LMOutput, URLAttachment
from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.router import LMBasedRouter
from vorl_pipeline.router.backend import NativeLMBasedAdapter
from vorl_pipeline.router.backend.native.lm_based import lm_based_adapter as adapter_module
from vorl_pipeline.router.preset.lm_based.image_domain_specific import (
    DEFAULT_MODEL_ID,
    IMAGE_ROUTER_SYSTEM_PROMPT,
    IMAGE_ROUTER_USER_PROMPT,
)
from vorl_pipeline.router.preset.semantic.image_domain_specific import IMAGE_DOMAIN_SPECIFIC_ROUTES
from vorl_pipeline.router.schema import FallbackReason, RouterOutput

ROUTES = {"general", "billing"}
ADAPTER_NOTICE = ("NativeLMBasedAdapter", "NativeLMBasedAdapter is deprecated and will be removed in v0.6.0. Use LMRouterAdapter instead.")
ROUTER_NOTICE = ("LMBasedRouter", "LMBasedRouter is deprecated and will be removed in v0.6.0. Use LMRouter instead.")
IMAGE = Attachment.from_bytes(b"\x89PNG\r\n\x1a\n....")
LINK = URLAttachment(url="https://images.example/scan.png")


def notices(caplog):
    return [(r.name, r.getMessage()) for r in caplog.records if r.levelno == logging.WARNING and "deprecated" in r.getMessage()]


def processor(answer, user_template="{text}"):
    return LMRequestProcessor(ScriptedLMInvoker(answer), PromptBuilder(system_template="Route it.", user_template=user_template))


class RecordingProcessor(LMRequestProcessor):
    """Records the keywords of each request and answers what it is given."""

    def __init__(self, answer):
        super().__init__(ScriptedLMInvoker({}), PromptBuilder(user_template="{text}"))
        self.answer = answer
        self.requests = []

    async def process(self, **kwargs):
        self.requests.append(kwargs)
        return self.answer


@pytest.mark.parametrize("build", [LMBasedRouter, LMBasedRouter.native], ids=["constructor", "native"])
def test_construction_logs_the_adapters_notice_then_the_routers(caplog, build):
    request_processor = processor({})
    router = build(request_processor, "general", ROUTES, "label")
    assert notices(caplog) == [ADAPTER_NOTICE, ROUTER_NOTICE]
    assert isinstance(router, UsesLM) and isinstance(router.backend, NativeLMBasedAdapter)
    assert router.lm_request_processor is request_processor is router.backend.lm_request_processor
    assert (router.lm_output_key, router.backend.lm_output_key) == ("label", "label")


def test_an_invalid_default_route_fails_after_the_adapters_notice(caplog):
    with pytest.raises(PipelineValueError):
        LMBasedRouter(processor({}), "other", ROUTES)
    assert notices(caplog) == [ADAPTER_NOTICE]


def test_from_preset_logs_the_adapters_notice_twice_then_the_routers(caplog, invoker_builder):
    router = LMBasedRouter.from_preset("image")
    assert notices(caplog) == [ADAPTER_NOTICE, ADAPTER_NOTICE, ROUTER_NOTICE]
    request_processor = router.lm_request_processor
    assert request_processor.lm_invoker is invoker_builder.invokers[0]
    assert invoker_builder.calls == [{"model_id": DEFAULT_MODEL_ID, "config": {"output_transformer": "json"}}]
    assert request_processor.prompt_builder.system_template == IMAGE_ROUTER_SYSTEM_PROMPT
    assert request_processor.prompt_builder.user_template == IMAGE_ROUTER_USER_PROMPT
    assert (router.default_route, router.valid_routes) == ("general_image", set(IMAGE_DOMAIN_SPECIFIC_ROUTES))


async def test_a_preset_router_accepts_image_answers(invoker_builder):
    router = LMBasedRouter.from_preset("image")
    assert await router.route(LINK, output_analytics=True) == RouterOutput(route="chart")
    assert user_contents(invoker_builder.invokers[0].calls[0]) == (IMAGE_ROUTER_USER_PROMPT, LINK)


@pytest.mark.parametrize(
    ("preset_kwargs", "kwargs", "error", "adapter_notices"),
    [
        ({"default_route": "x"}, {}, PipelineValueError, 2),
        (None, {"fallback_lms": []}, TypeError, 1),
        (None, {"default_route": "chart"}, TypeError, 1),
        ({"extra": 1}, {}, ValidationError, 0),
    ],
)
def test_preset_failures(caplog, invoker_builder, preset_kwargs, kwargs, error, adapter_notices):
    with pytest.raises(error):
        LMBasedRouter.from_preset("image", preset_kwargs, **kwargs)
    assert notices(caplog) == [ADAPTER_NOTICE] * adapter_notices


def test_adapter_preset(invoker_builder):
    adapter = NativeLMBasedAdapter.from_preset(prompt_builder_kwargs={"tone": "brief"}, lm_output_key="label")
    assert adapter.lm_output_key == "label"
    assert adapter.lm_request_processor.prompt_builder.default_values == {"tone": "brief"}
    with pytest.raises(TypeError, match="multiple values for keyword argument 'user_template'"):
        NativeLMBasedAdapter.from_preset(prompt_builder_kwargs={"user_template": "x"})
    with pytest.raises(PipelineValueError, match=r"Unsupported modality 'video'\. Supported modalities: \['image'\]"):
        NativeLMBasedAdapter.from_preset(modality="video")
    assert adapter_module.DEFAULT_PRESET_MAPPING == {
        "image": (DEFAULT_MODEL_ID, IMAGE_ROUTER_SYSTEM_PROMPT, IMAGE_ROUTER_USER_PROMPT)
    }


@pytest.mark.parametrize(
    ("source", "request_keywords"),
    [
        ("hello", {"text": "hello"}),
        (b"\x89PNG\r\n\x1a\n....", {"extra_contents": [IMAGE]}),
        (IMAGE, {"extra_contents": [IMAGE]}),
        (LINK, {"extra_contents": [LINK]}),
        (("a", IMAGE, "b", LINK), {"text": "a\nb", "extra_contents": [IMAGE, LINK]}),
        (("a",), {"text": "a", "extra_contents": None}),
        ((), {"text": "", "extra_contents": None}),
    ],
)
async def test_each_source_becomes_the_request(source, request_keywords):
    recording = RecordingProcessor({"route": "chart"})
    assert await NativeLMBasedAdapter(recording).route(source) == "chart"
    assert recording.requests == [request_keywords]


async def test_caller_keywords_reach_the_request_unless_the_adapter_sets_them():
    recording = RecordingProcessor({"route": "chart"})
    adapter = NativeLMBasedAdapter(recording)
    await adapter.route(IMAGE, text="describe")
    await adapter.route("hi", extra_contents=[LINK])
    assert recording.requests == [{"extra_contents": [IMAGE], "text": "describe"}, {"text": "hi", "extra_contents": [LINK]}]
    for source, keyword in [("hi", "text"), (IMAGE, "extra_contents")]:
        with pytest.raises(TypeError, match=f"multiple values for keyword argument '{keyword}'"):
            await adapter.route(source, **{keyword: "x"})
    assert len(recording.requests) == 2


class Label(BaseModel):
    route: str


PREFIX = "The LM request processor returned"
ROUTE_NONE = "Routing returned no result."


@pytest.mark.parametrize(
    ("answer", "route", "warnings"),
    [
        ({"route": "chart"}, "chart", []),
        ({"label": "chart"}, None, [ROUTE_NONE]),
        (LMOutput(structured_output={"route": "table"}), "table", []),
        (LMOutput(structured_output="table"), "table", []),
        (LMOutput(structured_output=None), None, [f"{PREFIX} output without structured_output.", ROUTE_NONE]),
        (LMOutput(structured_output={}), None, [f"{PREFIX} output without structured_output.", ROUTE_NONE]),
        ("chart", None, [f"{PREFIX} an output that is not a dictionary or LMOutput: 'chart'.", ROUTE_NONE]),
        ({"route": ["chart"]}, None, [f"{PREFIX} a non-string route: ['chart'].", ROUTE_NONE]),
        (LMOutput(structured_output=Label(route="chart")), None,
         [f"{PREFIX} a non-string route: Label(route='chart').", ROUTE_NONE]),
    ],
)
async def test_route_read_from_each_kind_of_answer(caplog, answer, route, warnings):
    assert await NativeLMBasedAdapter(RecordingProcessor(answer)).route("x") == route
    assert warnings_of(caplog, "NativeLMBasedAdapter")[1:] == warnings  # after the construction notice


FALLING_BACK = "Unable to determine route from backend. Falling back to default route: general."


@pytest.mark.parametrize(
    ("answer", "route_filter", "reason"),
    [
        (ConnectionError("token=abc123 rejected"), None, FallbackReason.INVOKE_ERROR),
        ({"label": "billing"}, None, FallbackReason.NO_ANSWER),
        ({"route": {"name": "billing"}}, None, FallbackReason.NO_ANSWER),
        ({"route": "billing"}, {"general"}, FallbackReason.UNKNOWN_ROUTE),
    ],
)
async def test_fallbacks_carry_their_reason(caplog, answer, route_filter, reason):
    router = LMBasedRouter(processor(answer), "general", ROUTES)
    output = await router.route("hello", route_filter=route_filter, output_analytics=True)
    assert output == RouterOutput(route="general", fallback_reason=reason)
    assert warnings_of(caplog, "LMBasedRouter")[1:] == [FALLING_BACK]
    assert "abc123" not in caplog.text


async def test_the_prompt_reads_the_text_it_is_given():
    reads_text = LMBasedRouter(processor({"route": "billing"}), "general", ROUTES)
    assert await reads_text.route("refund please") == "billing"
    assert user_contents(reads_text.lm_request_processor.lm_invoker.calls[0]) == ("refund please",)
    reads_query = LMBasedRouter(processor({"route": "billing"}, user_template="{query}"), "general", ROUTES)
    output = await reads_query.route("refund please", output_analytics=True)
    assert output.fallback_reason is FallbackReason.INVOKE_ERROR
