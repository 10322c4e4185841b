"""Provider failures become RouterProviderError with redacted debug information."""

import asyncio
import logging

import pytest

from vorl_pipeline.exceptions import PipelineValueError, RouterProviderError
from vorl_pipeline.router.backend.error_resolver import _describe_provider_error as describe_provider_error
from vorl_pipeline.router.backend.error_resolver import _redact_secrets as redact_secrets
from vorl_pipeline.router.backend.error_resolver import resolve_router_provider_error

MESSAGE = "Routing failed. Check the router configuration and the provider connection, then retry."


@pytest.mark.parametrize(
    "error", [PipelineValueError("bad value"), RouterProviderError("earlier"), asyncio.CancelledError(), KeyboardInterrupt()]
)
def test_coded_errors_and_control_flow_come_back_untouched(error):
    assert resolve_router_provider_error(error, "Adapter") is error


def test_provider_error_is_wrapped_with_its_report():
    try:
        raise ValueError("bad input")
    except ValueError as caught:
        error = caught
    resolved = resolve_router_provider_error(error=error, class_name="KNNAdapter")
    assert isinstance(resolved, RouterProviderError) and isinstance(resolved, RuntimeError)
    assert (resolved.message, resolved.code) == (MESSAGE, "VORL-PIPE-ROUTER-PROVIDER")
    info = resolved.debug_info
    assert (info.class_name, info.error_type, info.original_message) == ("KNNAdapter", "ValueError", "bad input")
    assert info.traceback.startswith("Traceback (most recent call last):")
    assert info.traceback.endswith("ValueError: bad input\n") and "test_provider_error_is_wrapped" in info.traceback
    assert resolved.__cause__ is None  # the caller chains it when raising


def test_unraised_and_chained_errors_still_give_a_report():
    resolved = resolve_router_provider_error(KeyError(), "A")
    assert (resolved.debug_info.original_message, resolved.debug_info.traceback) == ("", "KeyError\n")
    outer = RuntimeError("outer")
    outer.__cause__ = OSError("inner")
    report = resolve_router_provider_error(outer, "A").debug_info.traceback
    assert "OSError: inner" in report and "direct cause" in report and report.endswith("RuntimeError: outer\n")


SECRET_TEXTS = [
    ("GET https://user:hunter2@api.example.com/v1?api-key=abc123&x=1 failed", ["hunter2", "abc123"], "https://***@api.example.com/v1?***"),
    ("Authorization: Bearer sk-live-0123456789", ["sk-live-0123456789"], "Bearer ***"),
    ("invalid api_key='sk-abc' for project", ["sk-abc"], "api_key='***"),
    ('{"password": "pa55"}', ["pa55"], '"password": "***'),
    ("token=t0k3n; retry later", ["t0k3n"], "token=***"),
]


@pytest.mark.parametrize(("text", "secrets", "kept"), SECRET_TEXTS)
def test_secrets_are_redacted(text, secrets, kept):
    redacted = redact_secrets(text)
    assert kept in redacted and not any(secret in redacted for secret in secrets)


def test_redaction_reaches_debug_information_and_descriptions():
    error = ConnectionError("cannot reach https://search.example.net/indexes?api-key=s3cr3t")
    info = resolve_router_provider_error(error, "Index").debug_info
    assert "s3cr3t" not in info.original_message and "s3cr3t" not in info.traceback
    assert describe_provider_error(error) == "ConnectionError: cannot reach https://search.example.net/indexes?***"
    assert describe_provider_error(TimeoutError()) == "TimeoutError"
    assert redact_secrets("nothing secret here") == "nothing secret here"


# (a provider error text holding a secret, the secret)
PROVIDER_SECRETS = [
    ("Incorrect API key provided: sk-proj-9Qx7Wc2. You can find your API key at the dashboard.", "9Qx7Wc2"),
    ("401 for https://bot:pa55w0rd@api.example.com/v1/embed?api-key=k3y", "pa55w0rd"),
    ("rejected header Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30", "eyJhbGciOiJIUzI1NiJ9"),
    ("settings OPENAI_API_KEY=sk-live-77aa9 x_api_key: zz91q", "77aa9"),
    ("bad key -----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----", "MIIEvQIBADANBg"),
]


def failing_routers(text):
    """Each model-driven router over a provider that fails with `text`."""
    from embedding_fakes import TableEMInvoker
    from model_fakes import ScriptedDMInvoker, ScriptedLMInvoker

    from vorl_pipeline.router import DMRouter, LMRouter, SimilarityBasedRouter

    routes = {"general", "billing"}
    embedding = TableEMInvoker({"x": [1.0]}, fail_on={"q"}, failure=ConnectionError(text))
    return [
        LMRouter(ScriptedLMInvoker(ConnectionError(text)), "general", set(routes)),
        DMRouter(ScriptedDMInvoker(ConnectionError(text)), {route: None for route in routes}, "general"),
        SimilarityBasedRouter(embedding, {route: ["x"] for route in routes}, "general"),
    ]


@pytest.mark.parametrize(("text", "secret"), PROVIDER_SECRETS)
async def test_no_secret_of_a_failing_provider_reaches_a_log_record_or_an_answer(caplog, text, secret):
    caplog.set_level(logging.DEBUG)
    for router in failing_routers(text):
        output = await router.route("q", output_analytics=True)
        assert output.route == "general" and secret not in repr(output)
    logged = caplog.text + "".join(str(record.args) for record in caplog.records)
    assert caplog.records and secret not in logged
