"""The Aurelio backend's encoders: the EM-invoker encoder, the LangChain embeddings encoder, the TEI
endpoint encoder against an embedding server on 127.0.0.1, and the CLIP image encoder."""

import asyncio
import http.server
import json
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from langchain_core.embeddings import Embeddings
from semantic_router.encoders.base import DenseEncoder

from aurelio_fakes import ROUTES, FakeInvoker, heartbeat, png_bytes, vector_of
from vorl_core.utils import asyncify, syncify
from vorl_inference.schema import Attachment
from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.router.backend.aurelio import AurelioSimilarityAdapter
from vorl_pipeline.router.backend.aurelio.encoders import EMInvokerEncoder, LangchainEmbeddingsEncoder, TEIEncoder

PNG = png_bytes()
NO_EMBEDDINGS = "No embeddings returned for document. Check the TEI service connection and retry."


# ---------------------------------------------------------------- EM invoker encoder


def test_em_invoker_encoder_fields():
    invoker = FakeInvoker()
    encoder = EMInvokerEncoder(invoker)
    assert (encoder.name, encoder.score_threshold, encoder._em_invoker) == ("em-invoker-encoder", 0.0, invoker)
    assert EMInvokerEncoder(em_invoker=invoker, score_threshold=0.8).name == "em-invoker-encoder"


async def test_acall_turns_bytes_into_attachments_in_one_invoker_call():
    invoker = FakeInvoker()
    attachment = Attachment.from_bytes(PNG)
    buffer = bytearray(b"raw")
    docs = ["text", PNG, attachment, buffer]
    vectors = await EMInvokerEncoder(invoker).acall(docs, timeout=5)
    sent = invoker.calls[0]
    assert sent[0] == "text" and isinstance(sent[1], Attachment) and sent[1].data == PNG
    assert sent[2] is attachment and sent[3] is buffer and docs[1] is PNG
    assert vectors == [vector_of(item) for item in sent]
    assert await EMInvokerEncoder(invoker).acall([]) == [] and invoker.calls[-1] == []


async def test_errors_of_the_invoker_and_of_attachments_pass_unchanged():
    failing = EMInvokerEncoder(FakeInvoker(failure=KeyError("gone")))
    with pytest.raises(KeyError):
        await failing.acall(["x"])
    with pytest.raises(KeyError):
        await asyncio.to_thread(failing, ["x"])
    with pytest.raises(TypeError):
        EMInvokerEncoder(FakeInvoker())(["x"], timeout=5)


def test_the_blocking_call_without_a_loop_runs_acall_to_completion():
    invoker = FakeInvoker()
    assert EMInvokerEncoder(invoker)(["login", PNG]) == [vector_of("login"), vector_of(PNG)]


def finishes(call, seconds=10.0):
    """Runs `call` in a daemon thread; whether it returned within `seconds` (a deadlock never does)."""
    done = threading.Event()
    threading.Thread(target=lambda: (call(), done.set()), daemon=True).start()
    return done.wait(seconds)


def blocking_call_from_its_loop_through_a_worker(encoder):
    # the encoder's loop waits for a worker thread whose blocking call must not wait for that loop
    async def main():
        assert await encoder.acall(["refund"]) == [vector_of("refund")]
        assert syncify(lambda docs: asyncify(encoder)(docs))(["login"]) == [vector_of("login")]
    asyncio.run(main())


def blocking_call_from_its_loop_through_a_thread_pool(encoder):
    async def main():
        await encoder.acall(["refund"])
        with ThreadPoolExecutor() as pool:
            assert pool.submit(encoder, ["login"]).result() == [vector_of("login")]
    asyncio.run(main())


@pytest.mark.parametrize("scenario", [blocking_call_from_its_loop_through_a_worker,
                                      blocking_call_from_its_loop_through_a_thread_pool])
def test_a_blocking_call_never_waits_for_a_loop_that_waits_for_it(scenario):
    invoker = FakeInvoker()
    assert finishes(lambda: scenario(EMInvokerEncoder(invoker)))
    assert len(invoker.calls) == 2 and invoker.loops[0] is not invoker.loops[1]


async def test_a_worker_thread_call_runs_on_a_loop_of_its_own():
    invoker = FakeInvoker()
    encoder = EMInvokerEncoder(invoker)
    assert await asyncio.to_thread(encoder, ["refund"]) == [vector_of("refund")]
    assert encoder(["login"]) == [vector_of("login")]  # on this loop's own thread too
    assert asyncio.get_running_loop() not in invoker.loops and threading.get_ident() not in invoker.threads


# ---------------------------------------------------------------- LangChain embeddings encoder


class RecordingEmbeddings(Embeddings):
    def __init__(self):
        self.received = []

    def embed_documents(self, texts):
        self.received.append(texts)
        return [vector_of(t) for t in texts]

    def embed_query(self, text):
        return vector_of(text)

    async def aembed_documents(self, texts):
        self.received.append(texts)
        return [vector_of(t) for t in texts]


async def test_langchain_encoder_forwards_the_very_list_both_ways():
    embeddings = RecordingEmbeddings()
    encoder = LangchainEmbeddingsEncoder(embeddings)
    assert (encoder.name, encoder.score_threshold) == ("langchain-embeddings-encoder", 0.5)
    docs = ["invoice", PNG]
    assert encoder(docs) == [vector_of("invoice"), vector_of(PNG)] and embeddings.received[0] is docs
    assert await encoder.acall(docs) == encoder(docs) and embeddings.received[1] is docs
    assert encoder([]) == []
    with pytest.raises(TypeError):
        await encoder.acall(docs, timeout=5)
    with pytest.raises(TypeError):
        encoder(docs, timeout=5)


async def test_langchain_encoder_routes_through_an_eager_adapter():
    adapter = AurelioSimilarityAdapter(LangchainEmbeddingsEncoder(RecordingEmbeddings()), ROUTES)
    assert await adapter.route("refund my invoice") == "billing"


# ---------------------------------------------------------------- TEI endpoint encoder


class EmbeddingServer:
    """A text-embeddings endpoint on 127.0.0.1: records bodies and Authorization headers, answers
    keyword vectors; `reply` overrides the answer, `status` the HTTP status, `hang` the texts it
    holds for that many seconds."""

    def __init__(self):
        self.requests = []
        self.reply = None
        self.status = 200
        self.hang = {}
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                with server.lock:
                    server.requests.append((self.path, body, self.headers.get("Authorization")))
                time.sleep(server.hang.get(body["inputs"], 0))
                answer = server.reply(body) if server.reply else [vector_of(body["inputs"])]
                data = json.dumps(answer).encode()
                try:
                    self.send_response(server.status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except BrokenPipeError:  # the client gave up (timeout tests)
                    pass

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/embed"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def bodies(self):
        return [body for _, body, _ in self.requests]


@pytest.fixture
def server():
    running = EmbeddingServer()
    yield running
    running.httpd.shutdown()
    running.httpd.server_close()


def test_construction_probes_once_and_keeps_the_fields(server):
    encoder = TEIEncoder(server.url)
    assert (encoder.name, encoder.huggingface_url, encoder.huggingface_api_key, encoder.score_threshold) == (
        "tei-encoder", server.url, "<empty>", 0.0)
    assert server.requests == [("/embed", {"inputs": "Hello World!", "parameters": {}}, None)]


async def test_one_request_per_document_in_document_order(server):
    encoder = TEIEncoder(server.url, api_key="secret-key")
    server.requests.clear()
    server.hang = {"invoice": 0.3, "login": 0.15}  # replies arrive in reverse order
    assert await encoder.acall(["invoice", "login", ""], anything=1) == [vector_of("invoice"), vector_of("login"), vector_of("")]
    assert sorted(b["inputs"] for b in server.bodies()) == ["", "invoice", "login"]
    assert all(body == {"inputs": body["inputs"], "parameters": {}} for body in server.bodies())
    assert {auth for _, _, auth in server.requests} == {"Bearer secret-key"}
    server.requests.clear()
    assert encoder(["refund"]) == [vector_of("refund")] and len(server.requests) == 1
    assert await encoder.acall([]) == [] and encoder([]) == [] and len(server.requests) == 1
    with pytest.raises(TypeError):
        encoder(["x"], timeout=1)


async def test_requests_of_one_call_are_bounded(server):
    encoder = TEIEncoder(server.url, max_concurrency=2)
    in_flight, peak = [0], [0]

    def counting(body):
        with server.lock:
            in_flight[0] += 1
            peak[0] = max(peak[0], in_flight[0])
        time.sleep(0.05)
        with server.lock:
            in_flight[0] -= 1
        return [vector_of(body["inputs"])]

    server.reply = counting
    assert len(await encoder.acall([f"doc {n}" for n in range(8)])) == 8
    assert peak[0] == 2


@pytest.mark.parametrize(("reply", "cause"), [([], IndexError), ({"error": "no"}, KeyError)])
async def test_a_reply_without_an_embedding_is_a_value_error_with_its_cause(server, reply, cause):
    encoder = TEIEncoder(server.url)
    server.reply = lambda body: reply
    with pytest.raises(PipelineValueError) as raised:
        await encoder.acall(["x"])
    assert raised.value.message == NO_EMBEDDINGS and isinstance(raised.value.__cause__, cause)


async def test_only_the_first_vector_of_a_reply_is_taken(server):
    encoder = TEIEncoder(server.url)
    server.reply = lambda body: [[1.0, 2.0], [3.0, 4.0]]
    assert await encoder.acall(["x"]) == [[1.0, 2.0]]


async def test_a_failing_endpoint_raises_at_once_without_retries(server, monkeypatch):
    encoder = TEIEncoder(server.url)
    server.requests.clear()
    server.status = 500
    waits, sleep = [], time.sleep
    # the library's own query sleeps 5 s before retrying; the server's replies sleep far less
    monkeypatch.setattr(time, "sleep", lambda seconds: waits.append(seconds) if seconds >= 1 else sleep(seconds))
    with pytest.raises(PipelineValueError) as raised:
        await encoder.acall(["x"])
    assert raised.value.message == NO_EMBEDDINGS and len(server.requests) == 1 and waits == []


async def test_a_hung_endpoint_raises_after_the_timeout(server):
    encoder = TEIEncoder(server.url, timeout=0.3)
    server.hang = {"slow": 3}
    with pytest.raises(PipelineValueError) as raised:
        await encoder.acall(["fast", "slow"])
    assert raised.value.message == NO_EMBEDDINGS and isinstance(raised.value.__cause__, TimeoutError)


def test_an_unreachable_endpoint_fails_construction():
    with pytest.raises(PipelineValueError, match="The TEI endpoint did not answer the probe request"):
        TEIEncoder("http://127.0.0.1:9/embed", timeout=1)
    with pytest.raises(PipelineValueError, match="base_url"):
        TEIEncoder("")


async def test_cancelling_a_call_cancels_the_caller_not_a_value_error(server):
    encoder = TEIEncoder(server.url)
    server.hang = {"slow": 0.5}
    pending = asyncio.ensure_future(encoder.acall(["slow"]))
    await asyncio.sleep(0.1)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending


SERVER_PROCESS = """
import http.server, json, sys, time
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        text = json.loads(self.rfile.read(int(self.headers["Content-Length"])))["inputs"]
        time.sleep(0.3 if "slow" in text else 0.01)
        data = json.dumps([[1.0, 0.0, 0.0, 0.0] if "refund" in text or "invoice" in text else [0.0, 0.0, 0.0, 1.0]]).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(httpd.server_address[1], flush=True)
httpd.serve_forever()
"""


@pytest.fixture
def server_process():
    """An embedding endpoint in its own process, so that its threads do not share this one's GIL."""
    process = subprocess.Popen([sys.executable, "-c", SERVER_PROCESS], stdout=subprocess.PIPE, text=True)
    port = process.stdout.readline().strip()
    yield f"http://127.0.0.1:{port}/embed"
    process.kill()
    process.wait()


async def test_tei_encoder_routes_without_blocking_the_loop(server_process):
    adapter = AurelioSimilarityAdapter(TEIEncoder(server_process), {"billing": ["invoice question"], "other": ["hello"]})
    beats = [0]
    beating = asyncio.create_task(heartbeat(beats))
    await asyncio.sleep(0.01)
    before = beats[0]
    assert await adapter.route("refund, slow answer") == "billing"  # the server answers it after 300 ms
    during_route, before = beats[0] - before, beats[0]
    vectors = await adapter.encoder.acall([f"doc {n}" for n in range(100)])
    during_batch = beats[0] - before
    beating.cancel()
    assert len(vectors) == 100
    # A request that held the loop would let no beat in while it waits for the server.
    assert during_route > 0 and during_batch > 0, (during_route, during_batch)


# ---------------------------------------------------------------- CLIP image encoder


class FakeCLIP(DenseEncoder):
    """Stands in for the library's CLIPEncoder: records its keywords and the documents it gets."""

    name: str = "fake-clip"
    device: str | None = None
    seen: list = []

    def __call__(self, docs, batch_size=32, normalize_embeddings=True):
        self.seen.append(list(docs))
        if isinstance(docs[0], str):
            rows = [[3.0, 4.0, 0.0] if "a" in d else [0.0, 0.0, 2.0] for d in docs]
        else:
            rows = [[float(sum(img.getpixel((0, 0)))), 1.0, 0.0] for img in docs]
        if normalize_embeddings:  # the library's normalisation runs down the columns
            rows = (np.array(rows) / np.linalg.norm(rows, axis=0)).tolist()
        return rows if len(rows) > 1 else rows[0]


@pytest.fixture
def fake_clip(monkeypatch):
    import semantic_router.encoders

    made = []

    def build(**kwargs):
        made.append(kwargs)
        return FakeCLIP(**kwargs)

    monkeypatch.setattr(semantic_router.encoders, "CLIPEncoder", build)
    return made


def test_clip_encoder_decodes_images_and_normalises_each_row(fake_clip):
    from vorl_pipeline.router.backend.aurelio.encoders.clip_encoder import CLIPImageEncoder

    encoder = CLIPImageEncoder(name="some/model", device="cpu")
    assert fake_clip == [{"name": "some/model", "device": "cpu"}] and encoder.score_threshold == 0.2
    vectors = encoder(["a cat", PNG, Attachment.from_bytes(png_bytes((0, 255, 0))), "dog"])
    assert np.allclose(np.linalg.norm(vectors, axis=1), 1.0)
    assert np.allclose(vectors[0], [0.6, 0.8, 0.0]) and np.allclose(vectors[3], [0.0, 0.0, 1.0])
    images = encoder._clip.seen[1]
    assert [img.mode for img in images] == ["RGB", "RGB"] and images[0].getpixel((0, 0)) == (200, 30, 30)
    single = encoder(["a"])
    assert len(single) == 1 and np.allclose(single[0], [0.6, 0.8, 0.0])
    assert encoder([]) == []


@pytest.mark.parametrize(
    ("doc", "error"),
    [(b"not an image", "Document 0 is not an image"), (b"\x89PNG\r\n\x1a\nbroken", "Document 0 is not an image"),
     (png_bytes(size=(100, 100)), "Document 0 has 10000 pixels, more than max_image_pixels=5000"), (3.5, "Document 0 is a float")],
)
def test_clip_encoder_refuses_what_is_not_a_usable_image(fake_clip, doc, error):
    from vorl_pipeline.router.backend.aurelio.encoders.clip_encoder import CLIPImageEncoder

    with pytest.raises(PipelineValueError, match=error):
        CLIPImageEncoder(name="m", max_image_pixels=5000)([doc])


async def test_clip_encoder_acall_runs_in_a_worker_thread(fake_clip):
    from vorl_pipeline.router.backend.aurelio.encoders.clip_encoder import CLIPImageEncoder

    encoder = CLIPImageEncoder(name="m")
    assert np.allclose(await encoder.acall(["a"], extra=1), [[0.6, 0.8, 0.0]])
