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

from support.secret_corpus import ORDINARY, PLUGINS, SECRETS, findings, leaks

@pytest.mark.parametrize("case", SECRETS, ids=[case.id for case in SECRETS])
def test_secret_shapes_are_masked(case):
    redacted = redact_secrets(case.text)
    assert not leaks(case.text, redacted)
    assert not [part for part in case.gone if part in redacted]
    assert all(part in redacted for part in case.kept)


def test_the_corpus_holds_a_secret_of_every_detect_secrets_plugin():
    found = {plugin for case in SECRETS for plugin, _ in findings(case.text)}
    assert found == {type(plugin).__name__ for plugin in PLUGINS}


@pytest.mark.parametrize("text", [*ORDINARY, "a lone surrogate \udcff stays"])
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
    "Cookie: a=b; ", "https://a/", "x://y/p;password=", "\x1b", "ghp_", "a://b:c/", "a://b:c/x@", "%5F", "api%5F",
    "%22password%22%3A%20%22", '\\"password\\": \\"', "--password ", "('x-api-key', '", "password\n  input_value=",
    "Authorization: Digest a=", "_ghp_", "-sk-", "ya29.", "SG.", "x_eyJaaaaaaaaaa.", "123456789:",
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
