"""LMRouterAdapter: the request made from each source, the route read from each kind of answer,
the route filter, failed calls, errors that must propagate, and the preset invoker."""

import asyncio

import pytest
from model_fakes import JSON_CONFIG, ScriptedLMInvoker, invoker_builder, user_contents, warnings_of  # noqa: F401
from pydantic import BaseModel

from vorl_inference.prompt_builder import PromptBuilder
from vorl_inference.schema import Attachment, LMOutput, OutputTransformerType, URLAttachment
from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.router.backend.native.lm_router import LMRouterAdapter
from vorl_pipeline.router.backend.native.lm_router import lm_router_adapter as adapter_module
from vorl_pipeline.router.preset.lm_based.image_domain_specific import (
    DEFAULT_MODEL_ID,
    IMAGE_ROUTER_SYSTEM_PROMPT,
    IMAGE_ROUTER_USER_PROMPT,
)
from vorl_pipeline.router.schema import FallbackReason

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 8
IMAGE = Attachment.from_bytes(PNG, filename="chart.png")
LINK = URLAttachment(url="https://images.example/chart.png")


class RecordingAdapter(LMRouterAdapter):
    """Records the keywords of each LM call and answers {"route": "chart"}."""

    requests = None

    async def _invoke_lm(self, **kwargs):
        self.requests.append(kwargs)
        return {"route": "chart"}


@pytest.fixture
def recording():
    adapter = RecordingAdapter(lm_invoker=ScriptedLMInvoker({}))
    adapter.requests = []
    return adapter


@pytest.mark.parametrize(
    ("source", "request_keywords"),
    [
        ("hello", {"text": "hello"}),
        (PNG, {"text": "", "extra_contents": [Attachment.from_bytes(PNG)]}),
        (IMAGE, {"text": "", "extra_contents": [IMAGE]}),
        (LINK, {"text": "", "extra_contents": [LINK]}),
        (("a", IMAGE, "b", LINK), {"text": "a\nb", "extra_contents": [IMAGE, LINK]}),
        (("a", "b"), {"text": "a\nb", "extra_contents": None}),
        ((IMAGE,), {"text": "", "extra_contents": [IMAGE]}),
        (("a", b"skipped", 3), {"text": "a", "extra_contents": None}),
        ((), {"text": "", "extra_contents": None}),
    ],
)
async def test_each_source_becomes_text_and_attachments(recording, source, request_keywords):
    assert await recording.route(source) == "chart"
    assert recording.requests == [request_keywords]


async def test_bytes_become_an_attachment_with_the_sniffed_type(recording):
    await recording.route(PNG)
    (attachment,) = recording.requests[0]["extra_contents"]
    assert isinstance(attachment, Attachment) and attachment.data == PNG and attachment.mime_type == "image/png"


async def test_caller_keywords_reach_the_call_unless_they_repeat_one_the_adapter_sets(recording):
    assert await recording.route("hi", extra_contents=[IMAGE], temperature=0) == "chart"
    assert recording.requests == [{"text": "hi", "extra_contents": [IMAGE], "temperature": 0}]
    with pytest.raises(TypeError, match="multiple values for keyword argument 'text'"):
        await recording.route("hi", text="again")
    with pytest.raises(TypeError, match="multiple values for keyword argument 'extra_contents'"):
        await recording.route(PNG, extra_contents=[])
    assert len(recording.requests) == 1


async def test_a_source_that_is_no_input_is_the_callers_error(recording):
    with pytest.raises(TypeError):
        await recording.route(42)
    assert recording.requests == []


async def test_an_lm_call_that_cannot_bind_its_arguments_propagates():
    class Narrow(LMRouterAdapter):
        async def _invoke_lm(self, text="", extra_contents=None):
            return {"route": "chart"}

    adapter = Narrow(lm_invoker=ScriptedLMInvoker({}))
    with pytest.raises(TypeError, match="temperature"):
        await adapter.route("hi", temperature=0)


async def test_the_model_sees_the_text_and_every_attachment():
    invoker = ScriptedLMInvoker({"route": "chart"})
    adapter = LMRouterAdapter(lm_invoker=invoker)
    await adapter.route(("describe", IMAGE, LINK))
    await adapter.route(LINK)
    assert user_contents(invoker.calls[0]) == ("describe", IMAGE, LINK)
    assert user_contents(invoker.calls[1]) == (LINK,)


class Label(BaseModel):
    route: str


ROUTE_NONE = "Routing returned no result."


@pytest.mark.parametrize(
    ("answer", "route", "reason", "warnings"),
    [
        ({"route": "chart"}, "chart", None, []),
        ({"route": ""}, "", None, []),
        ({"label": "chart"}, None, FallbackReason.NO_ANSWER, [ROUTE_NONE]),
        ({}, None, FallbackReason.NO_ANSWER, [ROUTE_NONE]),
        (LMOutput(structured_output={"route": "table"}), "table", None, []),
        (LMOutput(structured_output=Label(route="table")), "table", None, []),
        (LMOutput(structured_output="table"), "table", None, []),
        (LMOutput(structured_output={}), None, FallbackReason.NO_ANSWER, [ROUTE_NONE]),
        (
            LMOutput(text="table", structured_output=None),
            None,
            FallbackReason.NO_ANSWER,
            ["The language model returned output without structured_output.", ROUTE_NONE],
        ),
        (
            42,
            None,
            FallbackReason.NO_ANSWER,
            ["The language model returned an output that is not a dictionary or LMOutput: 42.", ROUTE_NONE],
        ),
        (
            '"chart"',
            None,
            FallbackReason.NO_ANSWER,
            ["The language model returned an output that is not a dictionary or LMOutput: 'chart'.", ROUTE_NONE],
        ),
        ({"route": 5}, None, FallbackReason.NO_ANSWER, ["The language model returned a non-string route: 5.", ROUTE_NONE]),
        (
            {"route": ["chart", "table"]},
            None,
            FallbackReason.NO_ANSWER,
            ["The language model returned a non-string route: ['chart', 'table'].", ROUTE_NONE],
        ),
        (
            {"route": {"name": "chart"}},
            None,
            FallbackReason.NO_ANSWER,
            ["The language model returned a non-string route: {'name': 'chart'}.", ROUTE_NONE],
        ),
        (
            LMOutput(structured_output=["chart"]),
            None,
            FallbackReason.NO_ANSWER,
            ["The language model returned a non-string route: ['chart'].", ROUTE_NONE],
        ),
        (None, None, FallbackReason.NO_ANSWER, []),
    ],
)
async def test_route_read_from_each_kind_of_answer(caplog, answer, route, reason, warnings):
    transformer = {} if isinstance(answer, LMOutput) else JSON_CONFIG
    adapter = LMRouterAdapter(lm_invoker=ScriptedLMInvoker(answer, config=transformer))
    assert await adapter.route("which?", route_filter={"chart", "table", ""}) == route
    assert warnings_of(caplog, "LMRouterAdapter") == warnings
    assert await adapter._select("which?") == (reason or route)


async def test_the_adapters_own_key_decides(caplog):
    adapter = LMRouterAdapter(lm_invoker=ScriptedLMInvoker({"label": "chart"}), lm_output_key="label")
    assert await adapter.route("x") == "chart"
    adapter.lm_output_key = "route"
    assert await adapter.route("x") is None
    assert warnings_of(caplog, "LMRouterAdapter") == [ROUTE_NONE]


@pytest.mark.parametrize(("route_filter", "route"), [(None, "chart"), (set(), "chart"), ({"chart"}, "chart"), ({"table"}, None)])
async def test_route_filter(caplog, route_filter, route):
    adapter = LMRouterAdapter(lm_invoker=ScriptedLMInvoker({"route": "chart"}))
    assert await adapter.route("x", route_filter=route_filter) == route
    expected = [] if route else ["Route 'chart' not in filter {'table'}."]
    assert warnings_of(caplog, "LMRouterAdapter") == expected
    assert await adapter._select("x", route_filter=route_filter) == (route or FallbackReason.UNKNOWN_ROUTE)


async def test_a_failed_call_is_logged_without_its_secrets_and_answers_none(caplog):
    failure = RuntimeError("upstream refused https://user:hunter2@llm.example/v1?key=abc api_key=sk-live-123")
    adapter = LMRouterAdapter(lm_invoker=ScriptedLMInvoker(failure))
    assert await adapter.route("x") is None
    assert await adapter._select("x") is FallbackReason.INVOKE_ERROR
    logged = warnings_of(caplog, "LMRouterAdapter")[0]
    assert logged.startswith("An error occurred while processing the language model request: upstream refused ")
    assert "hunter2" not in logged and "sk-live-123" not in logged and "key=abc" not in logged


async def test_an_answer_that_is_not_json_is_a_failed_call(caplog):
    adapter = LMRouterAdapter(lm_invoker=ScriptedLMInvoker("I think it is a chart"))
    assert await adapter._select("x") is FallbackReason.INVOKE_ERROR
    assert "not valid JSON" in warnings_of(caplog, "LMRouterAdapter")[0]


async def test_a_fallback_model_answers_when_the_main_one_fails():
    broken = ScriptedLMInvoker(ConnectionError("down"))
    spare = ScriptedLMInvoker({"route": "table"})
    adapter = LMRouterAdapter(lm_invoker=broken, fallback_lms=[spare])
    assert await adapter.route("x") == "table"
    assert len(broken.calls) == len(spare.calls) == 1


async def test_cancellation_reaches_the_caller_unlogged(caplog):
    started = asyncio.Event()

    async def never(messages):
        started.set()
        await asyncio.Event().wait()

    adapter = LMRouterAdapter(lm_invoker=ScriptedLMInvoker(never))
    task = asyncio.create_task(adapter.route("x"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert warnings_of(caplog, "LMRouterAdapter") == []


async def test_model_calls_are_traced_as_the_lm_router(spans):
    adapter = LMRouterAdapter(lm_invoker=ScriptedLMInvoker({"route": "chart"}))
    assert adapter._get_trace_component_name() == "LMRouter"
    await adapter.route("x")
    assert "LMRouter.invoke_lm" in [span.name for span in spans.get_finished_spans()]


def test_preset_invoker_forces_json_and_keeps_the_callers_mappings(invoker_builder):
    config = {"output_transformer": OutputTransformerType.IDENTITY, "a": 1}
    lm_invoker_kwargs = {"model_id": "scripted/m", "config": config, "b": 2}
    invoker = adapter_module.build_preset_lm_invoker(modality="image", lm_invoker_kwargs=lm_invoker_kwargs)
    assert invoker_builder.calls == [
        {"model_id": "scripted/m", "config": {"output_transformer": OutputTransformerType.JSON, "a": 1}, "b": 2}
    ]
    assert lm_invoker_kwargs == {"model_id": "scripted/m", "config": config, "b": 2}
    assert config["output_transformer"] is OutputTransformerType.IDENTITY
    assert invoker.output_transformer is OutputTransformerType.JSON
    assert isinstance(invoker.prompt_builder, PromptBuilder)
    assert invoker.prompt_builder.system_template == IMAGE_ROUTER_SYSTEM_PROMPT
    assert invoker.prompt_builder.user_template == IMAGE_ROUTER_USER_PROMPT


@pytest.mark.parametrize("lm_invoker_kwargs", [None, {}, {"model_id": ""}, {"model_id": None, "config": {}}])
def test_preset_invoker_defaults_to_the_preset_model(invoker_builder, lm_invoker_kwargs):
    adapter_module.build_preset_lm_invoker(lm_invoker_kwargs=lm_invoker_kwargs)
    assert invoker_builder.calls == [{"model_id": DEFAULT_MODEL_ID, "config": {"output_transformer": "json"}}]


def test_preset_invoker_hands_the_prompt_builder_keywords_on(invoker_builder):
    invoker = adapter_module.build_preset_lm_invoker(prompt_builder_kwargs={"tone": "brief"})
    assert invoker.prompt_builder.default_values == {"tone": "brief"}
    with pytest.raises(TypeError):
        adapter_module.build_preset_lm_invoker(prompt_builder_kwargs={"user_template": "x"})


@pytest.mark.parametrize("modality", ["video", "Image"])
def test_a_modality_without_preset_builds_nothing(invoker_builder, modality):
    with pytest.raises(PipelineValueError) as raised:
        LMRouterAdapter.from_preset(modality=modality)
    assert str(raised.value) == (
        f"Unsupported modality {modality!r}. Supported modalities: ['image']. Use one of the supported modalities."
    )
    assert invoker_builder.calls == []


async def test_from_preset_builds_the_class_it_is_called_on(invoker_builder):
    class Custom(LMRouterAdapter):
        pass

    adapter = Custom.from_preset(lm_output_key="route")
    assert type(adapter) is Custom
    assert adapter.lm_invoker is invoker_builder.invokers[0] and adapter.fallback_lms == []
    assert await adapter.route(PNG) == "chart"
    messages = invoker_builder.invokers[0].calls[0]
    assert messages[0].contents == (IMAGE_ROUTER_SYSTEM_PROMPT.replace("{{", "{").replace("}}", "}"),)
    assert user_contents(messages) == (IMAGE_ROUTER_USER_PROMPT, Attachment.from_bytes(PNG))


def test_module_constants():
    assert adapter_module.DEFAULT_LM_OUTPUT_KEY == "route"
    assert adapter_module.DEFAULT_OUTPUT_TRANSFORMER is OutputTransformerType.JSON
    assert adapter_module.DEFAULT_PRESET_MAPPING == {
        "image": (DEFAULT_MODEL_ID, IMAGE_ROUTER_SYSTEM_PROMPT, IMAGE_ROUTER_USER_PROMPT)
    }
