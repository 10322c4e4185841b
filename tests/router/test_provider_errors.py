"""Provider failures become RouterProviderError with redacted debug information."""

import asyncio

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
