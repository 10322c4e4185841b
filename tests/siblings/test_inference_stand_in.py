"""Behaviour of the inference library stand-in: attachments, prompts, invokers and model components."""

import asyncio
import http.server
import threading

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from pydantic import ValidationError

from vorl_core.schema import Component
from vorl_inference.component import DMComponent, EMComponent, LMComponent
from vorl_inference.dm_invoker.dm_invoker import BaseDMInvoker, FunctionDMInvoker
from vorl_inference.em_invoker import FunctionEMInvoker
from vorl_inference.lm_invoker import FunctionLMInvoker, InvalidModelOutputError, build_lm_invoker
from vorl_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorl_inference.prompt_builder import PromptBuilder
from vorl_inference.request_processor import LMRequestProcessor, UsesLM
from vorl_inference.schema import (
    Attachment,
    ChoiceAnswer,
    DMOutput,
    DMQuestion,
    LMOutput,
    OutputTransformerType,
    TokenUsage,
    URLAttachment,
)

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 8


class Recorder:
    """A model function that records the messages it gets and answers scripted texts or errors."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = []

    def __call__(self, messages, **kwargs):
        self.calls.append(messages)
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer


# --- attachments -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("data", "mime_type"),
    [(PNG, "image/png"), (b"\xff\xd8\xff\xe0rest", "image/jpeg"), (b"%PDF-1.7", "application/pdf"), (b"??", "application/octet-stream")],
)
def test_attachment_from_bytes_reads_the_mime_type_from_the_content(data, mime_type):
    attachment = Attachment.from_bytes(data, filename="f")
    assert (attachment.data, attachment.mime_type, attachment.filename) == (data, mime_type, "f")


def test_attachment_and_url_attachment_are_separate_classes():
    url_attachment = URLAttachment(url="https://example.invalid/a.png")
    assert not isinstance(url_attachment, Attachment)
    assert not isinstance(Attachment.from_bytes(PNG), URLAttachment)
    with pytest.raises(TypeError):
        Attachment.from_bytes("text")
    with pytest.raises(ValidationError):
        url_attachment.url = "other"  # frozen


@pytest.fixture
def image_server():
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.end_headers()
            self.wfile.write(PNG)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def test_attachment_from_url_downloads_and_refuses_other_schemes(image_server):
    attachment = Attachment.from_url(f"{image_server}/pics/cat.png")
    assert (attachment.data, attachment.mime_type, attachment.filename) == (PNG, "image/png", "cat.png")
    assert attachment.url.endswith("/pics/cat.png")
    with pytest.raises(ValueError, match="scheme 'file'"):
        Attachment.from_url("file:///etc/passwd")


# --- records ---------------------------------------------------------------------


def test_token_usage_adds_up_and_is_frozen():
    usage = TokenUsage(input_tokens=3, output_tokens=4) + TokenUsage(input_tokens=1)
    assert (usage.input_tokens, usage.output_tokens, usage.total_tokens) == (4, 4, 8)
    with pytest.raises(ValidationError):
        TokenUsage(input_tokens=-1)


def test_choice_question_and_answer():
    question = DMQuestion.choice("Pick one.", {"a": "first", "b": None})
    assert (question.type, question.instructions, question.criteria) == ("choice", "Pick one.", {"a": "first", "b": None})
    assert DMQuestion.choice("Pick.", {}).criteria == {}
    answer = ChoiceAnswer(choice="a", confidence=0.9, probabilities={"a": 0.9, "b": 0.1})
    changed = answer.model_copy(update={"choice": "b"})
    assert (answer.choice, changed.choice, changed.probabilities) == ("a", "b", {"a": 0.9, "b": 0.1})


# --- prompts ---------------------------------------------------------------------


def test_prompt_builder_fills_placeholders_and_keeps_doubled_braces():
    builder = PromptBuilder(system_template="Answer as {{\"route\": ...}} for {topic}.", user_template="{text}", topic="images")
    system, user = builder.render(text="a cat")
    assert (system, user) == ('Answer as {"route": ...} for images.', "a cat")
    assert builder.prompt_keys == ["topic", "text"]
    with pytest.raises(ValueError, match="text"):
        builder.render()


def test_prompt_builder_messages_carry_attachments_after_the_user_text():
    attachment = Attachment.from_bytes(PNG)
    system, user = PromptBuilder(system_template="sys", user_template="image").format([attachment])
    assert (system.role, system.contents) == ("system", ("sys",))
    assert (user.role, user.contents) == ("user", ("image", attachment))
    with pytest.raises(ValueError):
        PromptBuilder()


# --- LM invokers and components ---------------------------------------------------


@pytest.mark.parametrize("text", ['{"route": "chart"}', '```json\n{"route": "chart"}\n```'])
async def test_json_output_transformer_answers_the_parsed_value(text):
    invoker = FunctionLMInvoker(Recorder(text), config={"output_transformer": OutputTransformerType.JSON})
    assert await invoker.invoke([]) == {"route": "chart"}


async def test_invoker_answers_lm_output_and_refuses_invalid_json():
    assert await FunctionLMInvoker(Recorder("plain")).invoke([]) == LMOutput(text="plain")
    invoker = FunctionLMInvoker(Recorder("not json"), config={"output_transformer": "json"})
    with pytest.raises(InvalidModelOutputError):
        await invoker.invoke([])


def test_build_lm_invoker_builds_the_providers_invoker_and_names_unknown_ones():
    func = Recorder()
    invoker = build_lm_invoker(model_id="function/echo", config={"output_transformer": "json"}, func=func)
    assert isinstance(invoker, FunctionLMInvoker) and invoker.func is func
    assert (invoker.model_id, invoker.output_transformer) == ("function/echo", OutputTransformerType.JSON)
    with pytest.raises(ValueError, match="google/gemini"):
        build_lm_invoker(model_id="google/gemini")


async def test_invoker_prompt_is_rendered_by_the_lm_component():
    model = Recorder('{"route": "table"}')
    invoker = FunctionLMInvoker(model, config={"output_transformer": "json"})
    assert invoker.prompt.build(system_template="Route {{it}}", user_template="{text}") is invoker
    attachment = Attachment.from_bytes(PNG)
    component = LMComponent(lm_invoker=invoker, fallback_lms=None)
    assert await component._invoke_lm(text="rows", extra_contents=[attachment]) == {"route": "table"}
    system, user = model.calls[0]
    assert (system.contents, user.contents) == (("Route {it}",), ("rows", attachment))


async def test_lm_component_without_prompt_sends_the_text_and_tries_fallbacks_in_order(caplog):
    failing, second, third = Recorder(RuntimeError("down")), Recorder(RuntimeError("down too")), Recorder("ok")
    component = LMComponent(
        lm_invoker=FunctionLMInvoker(failing),
        fallback_lms=[FunctionLMInvoker(second, model_id="function/b"), FunctionLMInvoker(third)],
    )
    assert await component.run(text="hi") == LMOutput(text="ok")
    assert [call[0].contents for call in third.calls] == [("hi",)]
    assert len(caplog.records) == 2
    only = LMComponent(lm_invoker=FunctionLMInvoker(Recorder(KeyError("gone"))))
    with pytest.raises(KeyError):
        await only._invoke_lm(text="x")


async def test_lm_component_lets_cancellation_through_without_fallback():
    async def hang(messages):
        await asyncio.sleep(3600)

    fallback = Recorder("never")
    component = LMComponent(lm_invoker=FunctionLMInvoker(hang), fallback_lms=[FunctionLMInvoker(fallback)])
    task = asyncio.ensure_future(component._invoke_lm(text="x"))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert fallback.calls == []


def test_lm_component_checks_its_invokers():
    with pytest.raises(TypeError, match="lm_invoker"):
        LMComponent(lm_invoker="model")
    with pytest.raises(TypeError, match="fallback"):
        LMComponent(lm_invoker=FunctionLMInvoker(Recorder()), fallback_lms=[object()])
    assert issubclass(LMComponent, Component) and BaseLMInvoker.__abstractmethods__ == {"_invoke"}


_MODEL_SPANS = InMemorySpanExporter()


@pytest.fixture
def model_spans():
    """The spans of the process-wide tracer provider (the SDK's, installed when none is), from the test on."""
    provider = trace.get_tracer_provider()
    if not isinstance(provider, TracerProvider):
        trace.set_tracer_provider(TracerProvider())
        provider = trace.get_tracer_provider()
    if not getattr(provider, "_records_model_spans", False):
        provider.add_span_processor(SimpleSpanProcessor(_MODEL_SPANS))
        provider._records_model_spans = True
    _MODEL_SPANS.clear()
    return _MODEL_SPANS


async def test_model_calls_are_traced_under_the_hook_name(model_spans):
    class Named(LMComponent):
        def _get_trace_component_name(self):
            return "LMRouter"

    await Named(lm_invoker=FunctionLMInvoker(Recorder("x")))._invoke_lm(text="t")
    assert "LMRouter.invoke_lm" in [span.name for span in model_spans.get_finished_spans()]


MODEL_CALLS = {
    "lm": (lambda: LMComponent(lm_invoker=FunctionLMInvoker(Recorder("x")))._invoke_lm(text="t"), "LMComponent.invoke_lm"),
    "dm": (lambda: DMComponent(dm_invoker=FunctionDMInvoker(lambda *a: DMOutput()))._invoke_dm({}, {}),
           "DMComponent.invoke_dm"),
    "em": (lambda: EMComponent(em_invoker=FunctionEMInvoker(lambda c: [[1.0]]))._invoke_em("a"), "EMComponent.invoke_em"),
}


@pytest.mark.parametrize("name", list(MODEL_CALLS))
async def test_a_provider_set_after_untraced_calls_records_the_next_call(model_spans, monkeypatch, name):
    call, span_name = MODEL_CALLS[name]
    provider = trace.get_tracer_provider()
    with monkeypatch.context() as unset:
        unset.setattr(trace, "_TRACER_PROVIDER", None)  # as before any provider is set
        unset.delenv("OTEL_PYTHON_TRACER_PROVIDER", raising=False)
        first = await call()
    assert model_spans.get_finished_spans() == ()
    assert trace.get_tracer_provider() is provider
    assert await call() == first
    assert [span.name for span in model_spans.get_finished_spans()] == [span_name]


@pytest.mark.parametrize(("provider_set", "named_by_environment", "may_record"),
                         [(False, False, False), (False, True, True), (True, False, True)])
def test_spans_may_record_reads_the_provider_slot_and_the_environment_each_time(
    monkeypatch, provider_set, named_by_environment, may_record
):
    from vorl_inference.tracing import spans_may_record

    monkeypatch.setattr(trace, "_TRACER_PROVIDER", TracerProvider() if provider_set else None)
    monkeypatch.delenv("OTEL_PYTHON_TRACER_PROVIDER", raising=False)
    if named_by_environment:
        monkeypatch.setenv("OTEL_PYTHON_TRACER_PROVIDER", "sdk_tracer_provider")
    assert spans_may_record() is may_record


KEY = "sk-proj-" + "A1b2C3d4E5f6G7h8" * 2


def refused(*arguments):
    try:
        raise ConnectionError(f"upstream refused the key {KEY}")
    except ConnectionError as cause:
        raise RuntimeError(f"401 from the provider: password={KEY}") from cause


@pytest.mark.parametrize(
    ("call", "span_name"),
    [
        (lambda: LMComponent(lm_invoker=FunctionLMInvoker(refused))._invoke_lm(text="t"), "LMComponent.invoke_lm"),
        (lambda: DMComponent(dm_invoker=FunctionDMInvoker(refused))._invoke_dm({}, {}), "DMComponent.invoke_dm"),
        (lambda: EMComponent(em_invoker=FunctionEMInvoker(refused))._invoke_em("a"), "EMComponent.invoke_em"),
    ],
    ids=["lm", "dm", "em"],
)
async def test_a_failed_model_call_is_recorded_on_its_span_with_its_secrets_masked(model_spans, call, span_name):
    with pytest.raises(RuntimeError) as raised:
        await call()
    assert KEY in str(raised.value)  # the error itself stays as raised
    [span] = [span for span in model_spans.get_finished_spans() if span.name == span_name]
    assert (span.status.status_code, span.status.description) == (
        trace.StatusCode.ERROR, "RuntimeError: 401 from the provider: password=***")
    [event] = span.events
    assert event.name == "exception" and event.attributes["exception.type"] == "RuntimeError"
    assert event.attributes["exception.message"] == "401 from the provider: password=***"
    stacktrace = event.attributes["exception.stacktrace"]
    assert "ConnectionError: upstream refused the key" in stacktrace and "The above exception" in stacktrace
    assert KEY not in stacktrace


async def test_request_processor_renders_its_prompt_builder():
    model = Recorder('{"route": "a"}')
    processor = LMRequestProcessor(
        lm_invoker=FunctionLMInvoker(model, config={"output_transformer": "json"}),
        prompt_builder=PromptBuilder(system_template="Pick for {who}.", user_template="{text}"),
    )
    assert await processor.process(text="q", extra_contents=None, who="me") == {"route": "a"}
    assert [message.contents for message in model.calls[0]] == [("Pick for me.",), ("q",)]
    assert isinstance(UsesLM(), UsesLM)


# --- DM and EM -------------------------------------------------------------------


async def test_dm_component_asks_the_invoker_with_hyperparameters():
    seen = []

    async def decide(state, questions, hyperparameters):
        seen.append((state, questions, hyperparameters))
        return DMOutput(answers={"route": ChoiceAnswer(choice="b")}, token_usage=TokenUsage(input_tokens=2))

    question = DMQuestion.choice("Pick.", {"a": None, "b": None})
    output = await DMComponent(dm_invoker=FunctionDMInvoker(decide))._invoke_dm(
        {"x": 1}, {"route": question}, hyperparameters={"t": 0}
    )
    assert output.answers["route"].choice == "b" and output.token_usage.input_tokens == 2
    assert seen == [({"x": 1}, {"route": question}, {"t": 0})]
    plain = await FunctionDMInvoker(lambda s, q, h: {"route": "a"}).invoke({}, {"route": question})
    assert plain == DMOutput(answers={"route": "a"})
    with pytest.raises(TypeError):
        await FunctionDMInvoker(decide).invoke({}, {"route": "not a question"})
    assert BaseDMInvoker.__abstractmethods__ == {"_invoke"}


async def test_em_component_embeds_one_content_or_a_list():
    component = EMComponent(em_invoker=FunctionEMInvoker(lambda contents: [[len(c), 1] for c in contents]))
    assert await component._invoke_em("abc") == [3.0, 1.0]
    assert await component._invoke_em(["a", "bb"]) == [[1.0, 1.0], [2.0, 1.0]]
    with pytest.raises(ValueError, match="1 vectors for 2"):
        await EMComponent(em_invoker=FunctionEMInvoker(lambda c: [[0.0]]))._invoke_em(["a", "b"])
