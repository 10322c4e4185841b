"""Secrets in outside text never leave the process in the clear: every line of the secret corpus, put into
the text of every path that logs or records outside text (log lines with their tracebacks, the debug trace,
error reports, spans as an OpenTelemetry SDK exports them), comes out masked, with nothing left of what
detect-secrets finds in it, and what is left shows where the secret was (the key name, the host, the
provider's prefix). Ordinary text goes through every path unmasked."""

import contextlib
import http.server
import logging
import re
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

from support.secret_corpus import ORDINARY, SECRETS, leaks

def message(shape):
    """Outside text that shows the shape among other words, as an error text does."""
    return f"call failed: {shape} (retry later)"


def url_of(shape):
    """The shape as a download address: a URL as it is, a bare token as a file name; None for a shape a URL
    cannot carry (spaces, quotes, line breaks)."""
    if any(c in shape for c in " \"'\n{}"):
        return None
    return shape if re.match(r"[a-z][a-z0-9+.-]*://", shape) else f"https://files.example.net/img/{shape}.png"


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


async def chained_cause(text):
    def step(data):
        try:
            raise ValueError(text)
        except ValueError as cause:
            raise ConnectionError("upstream failed") from cause

    await run(Pipeline([transform(step, ["q"], output_state="out", name="s")], state_type=State))


async def pipeline_fallback(text):
    await run(Pipeline([transform(raising(text), ["q"], output_state="out", name="s")], state_type=State,
                       fallback=copy("q", "out", name="fb")))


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
    (chained_cause, True),
    (pipeline_fallback, True),
    (caught_step_failure, True),
    (condition_failure, True),
    (store_error, True),
    (uncopyable_warning, True),
    (state_summary, False),
    (debug_trace, False),
]


def assert_masked(texts, text, gone, kept, whole):
    """Nothing of the secret in `text` is left in the recorded `texts`; a path that shows the whole text
    keeps what shows where the secret was."""
    assert not [left for shown in texts for left in [*leaks(text, shown), *(part for part in gone if part in shown)]]
    if whole:
        assert all(any(part in shown for shown in texts) for part in kept)


@pytest.mark.parametrize(("path", "whole"), TEXT_PATHS, ids=[path.__name__ for path, _ in TEXT_PATHS])
@pytest.mark.parametrize("case", SECRETS, ids=[case.id for case in SECRETS])
async def test_no_path_lets_a_secret_out(path, whole, case, recorded):
    await path(message(case.text))
    assert_masked(recorded(), case.text, case.gone, case.kept, whole)


@pytest.mark.parametrize(("path", "whole"), TEXT_PATHS, ids=[path.__name__ for path, _ in TEXT_PATHS])
@pytest.mark.parametrize("text", ORDINARY, ids=range(len(ORDINARY)))
async def test_no_path_masks_ordinary_text(path, whole, text, recorded):
    await path(message(text))
    texts = recorded()
    assert not [shown for shown in texts if "***" in shown]
    if whole:
        assert any(message(text) in shown for shown in texts)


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
URL_SECRETS = [case for case in SECRETS if url_of(case.text)]
ORDINARY_URLS = [text for text in ORDINARY if url_of(text)]


@pytest.mark.parametrize("path", DOWNLOAD_PATHS, ids=[path.__name__ for path in DOWNLOAD_PATHS])
@pytest.mark.parametrize("case", URL_SECRETS, ids=[case.id for case in URL_SECRETS])
def test_no_download_warning_lets_a_secret_out(path, case, server, recorded):
    path(server, case.text)
    texts = recorded()
    assert any("download" in text for text in texts)
    assert_masked(texts, case.text, case.gone, case.kept, whole=True)


@pytest.mark.parametrize("path", DOWNLOAD_PATHS, ids=[path.__name__ for path in DOWNLOAD_PATHS])
@pytest.mark.parametrize("text", ORDINARY_URLS, ids=range(len(ORDINARY_URLS)))
def test_no_download_warning_masks_ordinary_text(path, text, server, recorded):
    path(server, text)
    texts = recorded()
    assert any("download" in shown for shown in texts)
    assert not [shown for shown in texts if "***" in shown]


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
