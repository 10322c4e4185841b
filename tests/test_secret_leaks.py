"""Secrets in outside text never leave the process in the clear: every shape below, put into the text of
every path that logs or records outside text (log lines with their tracebacks, the debug trace, error
reports, spans as an OpenTelemetry SDK exports them), comes out masked, and what is left shows where the
secret was (the key name, the host, the provider's prefix)."""

import contextlib
import http.server
import logging
import threading
from typing import Any, TypedDict

import pytest
from vorl_datastore.data_store.in_memory import InMemoryDataStore
from vorl_inference.component import LMComponent
from vorl_inference.lm_invoker import FunctionLMInvoker

from vorl_pipeline.pipeline.checkpoint import DataStoreSaver
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.router import LMRouter
from vorl_pipeline.router.backend.error_resolver import resolve_router_provider_error
from vorl_pipeline.router.preset.aurelio import router_image_multimodal as multimodal
from vorl_pipeline.steps import copy, if_else, transform, try_catch
from vorl_pipeline.steps.step_error_handler import KeepStepErrorHandler
from vorl_pipeline.utils.copy import safe_deepcopy

JWT = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"
PEM = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx4Yh\n-----END RSA PRIVATE KEY-----"

# (id, the secret as outside text shows it, a part of the secret that must go, what must stay of it)
SHAPES = [
    ("named_value", "db_password=hunter2pass", "hunter2pass", "db_password=***"),
    ("env_key", "OPENAI_API_KEY=sk-proj-Zx81Qw93", "Zx81Qw93", "OPENAI_API_KEY=***"),
    ("spaced_key", "aws_secret_access_key = wJalrXUtnFEMIK7MDENG", "wJalrXUtnFEMIK7MDENG", "aws_secret_access_key = ***"),
    ("colon_key", "github_token: q9Wm3Kd81Lp0", "q9Wm3Kd81Lp0", "github_token: ***"),
    ("header_key", "Ocp-Apim-Subscription-Key: 0f1e2d3c4b5a", "0f1e2d3c4b5a", "Ocp-Apim-Subscription-Key: ***"),
    ("auth_token", "Authorization: Token 9944b09199c62bcf9418", "9944b09199c6", "Authorization: Token ***"),
    ("bearer", "Bearer abcDEF123.ghi-456", "abcDEF123", "Bearer ***"),
    ("api_key_provided", "Incorrect API key provided: zz-Mk29Lq81Pz.", "Mk29Lq81Pz", "provided: ***"),
    ("openai_key", "sk-proj-4f9aQ0Lm2Vb9", "4f9aQ0Lm2Vb9", "sk-***"),
    ("anthropic_key", "sk-ant-api03-Hq7Lz9Wm2X", "Hq7Lz9Wm2X", "sk-***"),
    ("aws_key_id", "AKIAIOSFODNN7EXAMPLE", "IOSFODNN7EXAMPLE", "AKIA***"),
    ("glued_key", "node-sk-proj-Q7xLm2Vb9Rt4Kp8Zw3Yn", "Q7xLm2Vb9Rt4Kp8Zw3Yn", "node-sk-***"),
    ("pem_key", PEM, "MIIEowIBAAKCAQEAx4Yh", "-----BEGIN RSA PRIVATE KEY-----***"),
    ("json_password", '{"password": "pa 55 word"}', "pa 55 word", '"password": "***"'),
    ("dict_authorization", "{'Authorization': 'Bearer abc.def'}", "abc.def", "'Authorization': 'Bearer ***'"),
    ("connection_string", "AccountName=acct;AccountKey=c2VjcmV0Zm9v==;", "c2VjcmV0Zm9v", "AccountKey=***;"),
    ("jwt", JWT, "dozjgNryP4J3jVmNHl0w5N", "eyJ***"),
    ("github_pat", "ghp_16C7e42F292c6912E7710c838347Ae178B4a", "16C7e42F292c6912E771", "ghp_***"),
    ("gitlab_pat", "glpat-xY9zAbCdEf12GhIjKlMn", "xY9zAbCdEf12GhIjKlMn", "glpat-***"),
    ("slack_token", "xoxb-1234567890-0987654321-AbCdEfGhIjKl", "AbCdEfGhIjKl", "xoxb-***"),
    ("stripe_key", "sk_live_4eC39HqLyjWDarjtT1zdp7dc", "4eC39HqLyjWDarjtT1zdp7dc", "sk_live_***"),
    ("google_key", "AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe", "SyDaGmWKa4JsXZ", "AIza***"),
    ("hugging_face", "hf_aBcDeFgHiJkLmNoPqRsTuVwXyZ01234567", "aBcDeFgHiJkLmNoPqRsTuVwXyZ", "hf_***"),
    ("json_passphrase", '{"passphrase": "correct horse battery"}', "correct horse battery", '"passphrase": "***"'),
    ("cookie", "Cookie: session=8f14e45fceea167a; theme=dark", "8f14e45fceea167a", "Cookie: session=***; theme=***"),
    # a secret in each part of a URL
    ("url_user_info", "https://svc:hunter2pass@db.example.net/v1", "hunter2pass", "https://***@db.example.net/v1"),
    ("url_path_key", "https://api.example.com/v1/keys/sk-proj-Q7xLm2Vb9R/usage", "Q7xLm2Vb9R",
     "https://api.example.com/v1/keys/sk-***/usage"),
    ("url_path_aws", "https://s3.example.com/AKIAIOSFODNN7EXAMPLE/obj", "IOSFODNN7EXAMPLE",
     "https://s3.example.com/AKIA***/obj"),
    ("url_params", "https://app.example.com/login;password=hunter2pass/x", "hunter2pass",
     "https://app.example.com/login;password=***/x"),
    ("url_path_token", "https://app.example.com/token=ya29.a0AfH6SMBx3k/x", "ya29.a0AfH6SMBx3k",
     "https://app.example.com/token=***/x"),
    ("url_query", "https://x.example.org/cb?access_token=tok99Lm2&sig=s1g9Qw", "tok99Lm2", "https://x.example.org/cb?"),
    ("url_fragment", "https://x.example.org/cb#access_token=tok99Lm2&state=ok", "tok99Lm2",
     "https://x.example.org/cb#access_token=***&state=ok"),
    ("slack_webhook", "https://hooks.slack.com/services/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", "Xy7Zq9Wm2Lp4",
     "https://hooks.slack.com/services/T0A1B2C3D/B0A1B2C3D/***"),
    ("telegram_bot", "https://api.telegram.org/bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/getMe",
     "AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw", "https://api.telegram.org/bot123456789:***/getMe"),
]


def message(shape):
    """Outside text that shows the shape among other words, as an error text does."""
    return f"call failed: {shape} (retry later)"


def url_of(shape):
    """The shape as a download address: a URL as it is, a bare token as a file name; None for a shape a URL
    cannot carry (spaces, quotes, line breaks)."""
    if any(c in shape for c in " \"'\n{}"):
        return None
    return shape if "://" in shape else f"https://files.example.net/img/{shape}.png"


@pytest.fixture
def recorded(caplog, capsys, spans):
    """All a run leaves outside the process: log records rendered with their tracebacks, standard output, and
    every attribute, status and event of the spans it finished."""
    caplog.set_level(logging.DEBUG)

    def texts():
        formatter = logging.Formatter()
        out = [formatter.format(record) for record in caplog.records]
        out.append(capsys.readouterr().out)
        for span in spans.get_finished_spans():
            out += [span.name, str(span.status.description), *map(str, span.attributes.values())]
            out += [str(value) for event in span.events for value in event.attributes.values()]
        return out

    return texts


class State(TypedDict, total=False):
    q: Any
    out: Any
    err: Any


def raising(text):
    def step(data):
        raise ConnectionError(text)

    return step


async def run(pipeline, state=None):
    """Invokes `pipeline`; a failure it raises is the caller's, only what it recorded matters here."""
    with contextlib.suppress(Exception):
        await pipeline.invoke(state or {"q": "x"}, thread_id="t")


async def provider_error(text):
    router = LMRouter(FunctionLMInvoker(raising(text)), "general", {"general", "billing"})
    await router.route("hello")


async def provider_error_report(text):
    try:
        raise ConnectionError(text)
    except ConnectionError as error:
        info = resolve_router_provider_error(error, "LMRouterAdapter").debug_info
    logging.getLogger("report").error("%s\n%s", info.original_message, info.traceback)


async def invoker_span(text):
    with contextlib.suppress(Exception):
        await LMComponent(lm_invoker=FunctionLMInvoker(raising(text)))._invoke_lm(text="t")


async def handled_step_failure(text):
    step = transform(raising(text), ["q"], output_state="out", name="s", error_handler=KeepStepErrorHandler())
    await run(Pipeline([step], state_type=State))


async def step_failure(text):
    await run(Pipeline([transform(raising(text), ["q"], output_state="out", name="s")], state_type=State))


async def caught_step_failure(text):
    body = transform(raising(text), ["q"], output_state="out", name="s")
    await run(Pipeline([try_catch(body, copy("q", "out", name="c"), caught_exception_state="err", name="tc")],
                       state_type=State))


async def condition_failure(text):
    await run(Pipeline([if_else(raising(text), copy("q", "out", name="a"), copy("q", "out", name="b"), name="ie")],
                       state_type=State))


class FailingStore:
    """A full-text capability whose every call fails with the outside text."""

    def __init__(self, text):
        self.text = text

    def __getattr__(self, name):
        async def fail(*args, **kwargs):
            raise ConnectionError(self.text)

        return fail


async def store_error(text):
    saver = DataStoreSaver(InMemoryDataStore())
    saver.fulltext_capability = FailingStore(text)
    await run(Pipeline([copy("q", "out", name="c")], state_type=State, checkpointer=saver))


async def uncopyable_warning(text):
    class Connection:  # a fresh type per case: each type is reported once per process
        def __deepcopy__(self, memo):
            raise TypeError(text)

    safe_deepcopy({"conn": Connection()})


async def state_summary(text):
    await run(Pipeline([copy("q", "out", name="c")], state_type=State), {"q": text})


async def debug_trace(text):
    pipeline = Pipeline([copy("q", "out", name="c")], state_type=State)
    pipeline.enable_debug_tracing()
    await run(pipeline, {"q": text})


# (how outside text reaches a path, whether the path shows the whole text: summaries show a preview)
TEXT_PATHS = [
    (provider_error, True),
    (provider_error_report, True),
    (invoker_span, True),
    (handled_step_failure, True),
    (step_failure, True),
    (caught_step_failure, True),
    (condition_failure, True),
    (store_error, True),
    (uncopyable_warning, True),
    (state_summary, False),
    (debug_trace, False),
]


@pytest.mark.parametrize(("path", "whole"), TEXT_PATHS, ids=[path.__name__ for path, _ in TEXT_PATHS])
@pytest.mark.parametrize(("shape", "secret", "kept"), [s[1:] for s in SHAPES], ids=[s[0] for s in SHAPES])
async def test_no_path_lets_a_secret_out(path, whole, shape, secret, kept, recorded):
    await path(message(shape))
    texts = recorded()
    assert not [text for text in texts if secret in text]
    if whole:
        assert any(kept in text for text in texts)


class Server:
    """A loopback HTTP server: `answers[path]` is (status, reason, headers) for a GET of that path."""

    def __init__(self):
        answers = self.answers = {}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                status, reason, headers = answers.get(self.path, (404, None, {}))
                self.send_response(status, reason)
                for name, value in {**headers, "Content-Length": "0"}.items():
                    self.send_header(name, value)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://localhost:{self.httpd.server_address[1]}{path}"


@pytest.fixture(scope="module")
def server():
    made = Server()
    yield made
    made.httpd.shutdown()
    made.httpd.server_close()


def download(url):
    return multimodal._download_image(url, {"http", "https"}, {"localhost"})


def disallowed_url(server, shape):
    download(url_of(shape))


def redirect_location(server, shape):
    server.answers["/moved.png"] = (302, None, {"Location": url_of(shape)})
    download(server.url("/moved.png"))


def failure_reason(server, shape):
    server.answers["/failing.png"] = (500, message(shape), {})
    download(server.url("/failing.png"))


DOWNLOAD_PATHS = [disallowed_url, redirect_location, failure_reason]
URL_SHAPES = [s for s in SHAPES if url_of(s[1])]


@pytest.mark.parametrize("path", DOWNLOAD_PATHS, ids=[path.__name__ for path in DOWNLOAD_PATHS])
@pytest.mark.parametrize(("shape", "secret", "kept"), [s[1:] for s in URL_SHAPES], ids=[s[0] for s in URL_SHAPES])
def test_no_download_warning_lets_a_secret_out(path, shape, secret, kept, server, recorded):
    path(server, shape)
    texts = recorded()
    assert any("download" in text for text in texts)
    assert not [text for text in texts if secret in text]
    assert any(kept in text for text in texts)


CONTROLS = "\x1b[2J\x1b]0;owned\x07\r"


async def given_url(server):
    download(f"https://files.example.net/img/{CONTROLS}.png\nINFO forged")


async def ansi_location(server):
    server.answers["/to-ansi.png"] = (302, None, {"Location": "http://127.0.0.1/\x1b[31mred"})
    download(server.url("/to-ansi.png"))


async def ansi_reason(server):
    server.answers["/ansi.png"] = (500, "Bad \x1b[31mgateway\x1b[0m", {})
    download(server.url("/ansi.png"))


async def provider_error_text(server):
    await LMRouter(FunctionLMInvoker(raising(f"upstream said {CONTROLS} done")), "general", {"general"}).route("hi")


@pytest.mark.parametrize(
    ("reach", "shown"),
    [
        (given_url, "https://files.example.net/img/\\x1b[2J\\x1b]0;owned\\x07\\r.png\\nINFO forged"),
        (ansi_location, "disallowed URL: http://127.0.0.1/\\x1b[31mred (redirected from"),
        (ansi_reason, ": HTTP 500 Bad \\x1b[31mgateway\\x1b[0m"),
        (provider_error_text, "upstream said \\x1b[2J\\x1b]0;owned\\x07\\r done"),
    ],
    ids=lambda value: getattr(value, "__name__", ""),
)
async def test_control_characters_of_outside_text_are_escaped_in_logs(reach, shown, server, caplog):
    caplog.set_level(logging.WARNING)
    await reach(server)
    logged = [record.getMessage() for record in caplog.records if shown in record.getMessage()]
    assert logged and not any(c in text for text in logged for c in "\x1b\x07\r\n")
