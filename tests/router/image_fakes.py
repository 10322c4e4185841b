"""Helpers of the image preset tests: an image server on 127.0.0.1 that is addressed as "localhost",
and a dense encoder that embeds downloaded images with a tiny local CLIP model."""

import http.server
import io
import threading
from typing import Any

from aurelio_fakes import png_bytes
from pydantic import PrivateAttr
from semantic_router.encoders.base import DenseEncoder
from vorl_inference.schema import Attachment

RED = png_bytes((200, 30, 30))
BLUE = png_bytes((30, 30, 200))
ALLOWED = {"allowed_url_schemes": {"http"}, "allowed_hostname_suffixes": {"localhost"}}


class ImageServer:
    """Serves a few images and faulty answers; `requests` lists the paths asked for, in order.
    Only the name "localhost" is allow-listed by the tests, while the server listens on 127.0.0.1,
    so a redirect naming 127.0.0.1 leaves the allow-list."""

    def __init__(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                answer = server.answers.get(self.path)
                if answer is None:
                    self.send_error(404)
                    return
                answer(self)

            def log_message(self, *args):
                pass

        self.requests = []
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.answers = {
            "/red.png": lambda h: self._send(h, RED, "image/png"),
            "/blue.png": lambda h: self._send(h, BLUE, "image/png"),
            "/secret.png": lambda h: self._send(h, RED, "image/png"),
            "/page.html": lambda h: self._send(h, b"<html></html>", "text/html"),
            "/no-type.png": lambda h: self._send(h, RED, None),
            "/claims-huge.png": lambda h: self._send(h, RED, "image/png", length=10**12),
            "/endless.png": self._send_endless,
            "/moved.png": lambda h: self._redirect(h, "/blue.png"),
            "/to-loopback-ip.png": lambda h: self._redirect(h, f"http://127.0.0.1:{self.port}/secret.png"),
            "/to-credentials.png": lambda h: self._redirect(h, f"http://user:hunter2@localhost:{self.port}/secret.png"),
            "/no-location.png": lambda h: self._redirect(h, None),
            "/loop.png": lambda h: self._redirect(h, "/loop.png"),
        }

    def url(self, path, host="localhost"):
        return f"http://{host}:{self.port}{path}"

    @staticmethod
    def _send(handler, body, content_type, length=None):
        handler.send_response(200)
        if content_type:
            handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(body) if length is None else length))
        handler.end_headers()
        handler.wfile.write(body)

    @staticmethod
    def _send_endless(handler):
        """An image body without a length that goes on until the client hangs up."""
        handler.send_response(200)
        handler.send_header("Content-Type", "image/png")
        handler.end_headers()
        chunk = bytes(1 << 16)
        try:
            for _ in range(1 << 14):  # 1 GiB at most
                handler.wfile.write(chunk)
        except OSError:
            pass

    @staticmethod
    def _redirect(handler, location):
        handler.send_response(302)
        if location is not None:
            handler.send_header("Location", location)
        handler.send_header("Content-Length", "0")
        handler.end_headers()

    def start(self):
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class ImageCLIPEncoder(DenseEncoder):
    """Embeds attachments and bytes as images and texts as texts with a CLIP encoder, one vector per
    document (the library's gives a single document one flat vector); records each call's items."""

    name: str = "image-clip"
    _clip: Any = PrivateAttr()
    _calls: list = PrivateAttr(default_factory=list)

    def __init__(self, clip):
        super().__init__()
        self._clip = clip

    @property
    def calls(self):
        return self._calls

    def __call__(self, docs):
        from PIL import Image

        self._calls.append(list(docs))
        def image_or_text(doc):
            data = doc.data if isinstance(doc, Attachment) else doc
            return Image.open(io.BytesIO(data)) if isinstance(data, bytes) else data

        items = [image_or_text(doc) for doc in docs]
        vectors = self._clip(items)
        return [vectors] if len(items) == 1 and not isinstance(vectors[0], (list, tuple)) else vectors
