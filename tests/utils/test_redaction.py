"""The one secret redaction: the shapes it masks, what it keeps, and its cost on long texts."""

import concurrent.futures
import logging
import os
import re
import shutil
import subprocess
import sys

import pytest

from vorl_pipeline.utils._redaction import redact_secrets, redact_url

# (text, the secret that must go, a fragment that must stay)
SECRET_SHAPES = [
    ("connect failed: db_password=hunter2 host=db", "hunter2", "db_password=*** host=db"),
    ("env OPENAI_API_KEY=sk-proj-Zx81 missing", "Zx81", "OPENAI_API_KEY=***"),
    ("aws_secret_access_key = wJalrXUtnFEMIK7MDENG", "wJalrXUtnFEMIK7MDENG", "aws_secret_access_key = ***"),
    ("github_token: ghp_16C7e42F292c6912E7710c838347Ae178B4a", "16C7e42F292c", "github_token: ***"),
    ("headers x_api_key: q9Wm3 sent", "q9Wm3", "x_api_key: *** sent"),
    ("Ocp-Apim-Subscription-Key: 0f1e2d3c4b5a", "0f1e2d3c4b5a", "Ocp-Apim-Subscription-Key: ***"),
    ("Authorization: Token 9944b09199c62bcf9418ad846dd0e4bb", "9944b091", "Authorization: Token ***"),
    ("Authorization: Bearer sk-live-0123456789", "0123456789", "Authorization: Bearer ***"),
    ("Incorrect API key provided: sk-abc123. You can find your key", "abc123", "provided: *** You can"),
    ("rejected sk-proj-4f9aQ0 at gateway", "4f9aQ0", "rejected sk-*** at gateway"),
    ("rejected sk-ant-api03-Hq7Lz9 at gateway", "Hq7Lz9", "rejected sk-*** at gateway"),
    ("key id AKIAIOSFODNN7EXAMPLE denied", "IOSFODNN7EXAMPLE", "key id AKIA*** denied"),
    # a generated key glued to a name after '-' or '_'
    ("target node-sk-proj-Q7xLm2Vb9Rt4Kp8Zw3Yn refused", "Q7xLm2Vb9Rt4Kp8Zw3Yn", "target node-sk-*** refused"),
    ("record id_sk-ant-api03-Hq7Lz9Wm2Xc5Vb8Nk4Jd lost", "Hq7Lz9Wm2Xc5", "record id_sk-*** lost"),
    (
        "bad key -----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY----- end",
        "MIIEowIBAAKCAQEA",
        "-----BEGIN RSA PRIVATE KEY-----***-----END RSA PRIVATE KEY----- end",
    ),
    ("GET https://user:hunter2@api.example.com/v1 failed", "hunter2", "https://***@api.example.com/v1 failed"),
    ("GET https://x.example/cb?access_token=tok99&sig=s1g9 failed", "tok99", "https://x.example/cb?*** failed"),
    ('{"apiKey": "ak-778", "password": "pa 55", "mode": "fast"}', "ak-778", '"password": "***", "mode": "fast"'),
    ("headers={'Authorization': 'Bearer abc.def'}", "abc.def", "'Authorization': 'Bearer ***'"),
    ("AccountName=acct;AccountKey=c2VjcmV0==;EndpointSuffix=net", "c2VjcmV0", "AccountKey=***;EndpointSuffix=net"),
    # generated tokens by their shape, anywhere in a text
    ("unsigned eyJhbGciOiJub25lIn0.eyJzdWIiOiIxMjM0NSJ9. end", "eyJzdWIiOiIxMjM0NSJ9", "unsigned eyJ*** end"),
    ("hook hooks.slack.com/services/T0A1B2C3D/B0A1B2C3D/Xy7Zq9Wm2Lp4 gone", "Xy7Zq9Wm2Lp4",
     "hooks.slack.com/services/T0A1B2C3D/B0A1B2C3D/*** gone"),
    ("bot token 123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw set", "AAHdqTcvCH1vGWJx", "bot token 123456789:*** set"),
    ("{'Cookie': 'session=8f14e45f; theme=dark'}", "8f14e45f", "{'Cookie': 'session=***; theme=***'}"),
    ("Set-Cookie: sid=8f14e45f; Path=/", "8f14e45f", "Set-Cookie: sid=***; Path=***"),
    # a URL in the path of another is masked as the outer one is
    ("GET https://proxy.example/fetch/https://u:hunter2@inner.example/x?k=v done", "hunter2",
     "https://proxy.example/fetch/https://***@inner.example/x?*** done"),
]


@pytest.mark.parametrize(("text", "secret", "kept"), SECRET_SHAPES)
def test_secret_shapes_are_masked(text, secret, kept):
    redacted = redact_secrets(text)
    assert secret not in redacted and kept in redacted


@pytest.mark.parametrize(
    "text",
    [
        "nothing secret here",
        "max_tokens=4096 and token_count=12 with tokenizer=bpe",
        "risk-assessment-2024 and task-manager-beta",
        "task-skeleton, disk-space, mask_sk, desk-sk-lamp and risk_sk-model-v2",
        "build_sk-learn-pipeline-2024-release and job-sk-Short1",
        "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
        "Schlüssel gefunden: ✓, ключ \udcff",
        "hf_model_name_v2_release_candidate_build, ghp_short, xoxb-1, AIzaShort and sk_live_x",
        "services/T1/B2/x on example.com, at 12:30:45, job 1234567:short, eyJ alone, eyJhbGciOiJub25lIn0.x",
        "session=abc and a cookie jar, line one\nline two\tcolumn",
    ],
)
def test_text_without_secrets_comes_back_unchanged(text):
    assert redact_secrets(text) is text


def test_url_masking_keeps_parameter_names_and_address():
    url = "https://reader:pa@ss@store.example.net/models/v1.bin?sv=2024&sig=s3cr3t%2B&flag#part"
    assert redact_url(url) == "https://***@store.example.net/models/v1.bin?sv=***&sig=***&flag#part"
    assert redact_url("https://hub.example.org/a.onnx") == "https://hub.example.org/a.onnx"


def test_url_masking_scans_the_path_and_keeps_what_shows_where_the_secret_was():
    url = "https://api.example.com/v1/keys/sk-proj-Q7xLm2Vb9R/usage;password=pw9/x?sv=1#access_token=t0k"
    assert redact_url(url) == "https://api.example.com/v1/keys/sk-***/usage;password=***/x?sv=***#access_token=***"


@pytest.mark.parametrize(
    ("redact", "text", "shown"),
    [
        # a message keeps its line breaks and tabs (error texts and tracebacks hold them)
        (redact_secrets, "a\x1b[31mred\x1b[0m\rbell\x07 del\x7f c1\x85\u009b end\nnext\tcell",
         "a\\x1b[31mred\\x1b[0m\\rbell\\x07 del\\x7f c1\\x85\\x9b end\nnext\tcell"),
        # a URL holds none
        (redact_url, "https://h.example/a\x1b[2J\r\nINFO forged\tx", "https://h.example/a\\x1b[2J\\r\\nINFO forged\\tx"),
    ],
)
def test_control_characters_are_escaped_as_a_repr_writes_them(redact, text, shown):
    assert redact(text) == shown


def test_long_text_is_cut_before_scanning_and_still_masked():
    redacted = redact_secrets("é" * 30_000 + " password=" + "x" * 200_000)
    assert redacted == "é" * 30_000 + " password=*** ... (truncated)"
    # 65536 bytes end inside the 32768th "é": the cut goes before it
    assert redact_secrets("a" + "é" * 40_000) == "a" + "é" * 32_767 + " ... (truncated)"


# Texts that made a scan re-read what it had read, each repeated to 1 MB.
REPEATED_PREFIXES = [
    "https://", "a://", "x" * 50 + "@", "password=", "Bearer ", "-----BEGIN ", "api key ", "sk-", "?=&", "aB", "_sk-",
    "xsk-9Z", "eyJaaaaaaaaaa.", "eyJaaaaaaaaaa.eyJaaaaaaaaaa", "hooks.slack.com/services/", "bot1234567:",
    "Cookie: a=b; ", "https://a/", "x://y/p;password=", "\x1b", "ghp_",
]
MEGABYTE = 1_048_576

REDACT_REPEATED_PREFIXES = f"""
import sys
from vorl_pipeline.utils._redaction import redact_secrets, redact_url
texts = [unit * ({MEGABYTE} // len(unit)) for unit in {REPEATED_PREFIXES!r}]
redact_secrets("warm-up"), redact_url("warm-up")
if sys.argv[1] == "redact":
    for text in texts:
        redact_secrets(text), redact_url(text)
"""


@pytest.mark.parametrize("unit", REPEATED_PREFIXES)
def test_one_megabyte_of_repeated_prefixes_is_cut_to_what_is_scanned(unit):
    text = unit * (MEGABYTE // len(unit))
    assert redact_secrets(text).endswith(" ... (truncated)") and redact_url(text).endswith(" ... (truncated)")


def counted_instructions(*arguments):
    """Instructions of a whole run of `python -c REDACT_REPEATED_PREFIXES *arguments`, under valgrind."""
    command = ["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null",
               sys.executable, "-c", REDACT_REPEATED_PREFIXES, *arguments]
    done = subprocess.run(command, capture_output=True, text=True, env={**os.environ, "PYTHONHASHSEED": "0"},
                          check=True, timeout=600)
    return int(re.search(r"I\s+refs:\s+([\d,]+)", done.stderr).group(1).replace(",", ""))


@pytest.mark.runs_long
@pytest.mark.skipif(shutil.which("valgrind") is None, reason="counts instructions under valgrind")
def test_repeated_prefixes_cost_a_few_instructions_per_scanned_byte():
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        redacting, baseline = pool.map(counted_instructions, ["redact", "none"])
    scanned = 2 * len(REPEATED_PREFIXES) * 65_536
    # about a hundred a byte; a scan that re-reads what it read costs thousands on 64 KB
    assert (redacting - baseline) / scanned < 2_000


def test_failing_step_is_logged_redacted_and_its_error_left_as_raised(caplog):
    from vorl_pipeline.steps.step_error_handler import KeepStepErrorHandler
    from vorl_pipeline.utils.error_handling import ErrorContext

    error = ConnectionError("cannot reach https://app:hunter2@db.example.net/x?token=t0k3n")
    context = ErrorContext(exception=error, step_name="fetch", step_type="ComponentStep", state={})
    with caplog.at_level(logging.DEBUG):
        assert KeepStepErrorHandler().handle(error, {}, None, context) is None
    [record] = [r for r in caplog.records if r.name == "KeepStepErrorHandler"]
    assert record.exc_info[1] is error
    assert record.getMessage().startswith("Step error occurred: ")
    rendered = caplog.text
    assert "https://***@db.example.net/x?***" in rendered and "ConnectionError" in rendered
    assert "hunter2" not in rendered and "t0k3n" not in rendered
    assert str(error) == "cannot reach https://app:hunter2@db.example.net/x?token=t0k3n"
