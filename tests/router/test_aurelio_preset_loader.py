"""The Aurelio backend's preset loader: the packaged multimodal route file, the preset table and the
allow-listed image download (served on 127.0.0.1)."""

import dataclasses
import http.server
import logging
import threading

import pytest

from aurelio_fakes import png_bytes
from vorl_inference.schema import Attachment
from vorl_pipeline.router.preset.semantic.image_domain_specific import IMAGE_DOMAIN_SPECIFIC_ROUTES
from vorl_pipeline.router.schema import ModalityType

loader = pytest.importorskip("vorl_pipeline.router.backend.aurelio.preset_loader")
PNG = png_bytes()


@pytest.fixture(scope="module")
def image_server():
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path != "/cat.png":
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(PNG)))
            self.end_headers()
            self.wfile.write(PNG)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


def test_the_preset_table():
    mapping = loader.AURELIO_PRESET_MAPPING
    assert list(mapping) == [(ModalityType.IMAGE, "domain_specific"), (ModalityType.IMAGE, "multimodal")]
    domain, multimodal = mapping.values()
    assert domain.routes is IMAGE_DOMAIN_SPECIFIC_ROUTES and domain.prepare_fn is None and domain.prepare_kwargs is None
    assert multimodal.routes is loader.IMAGE_MULTIMODAL_ROUTES and multimodal.prepare_fn is loader._download_file
    assert multimodal.prepare_kwargs == {"allowed_url_schemes": loader.DEFAULT_ALLOWED_URL_SCHEMES,
                                         "allowed_hostname_suffixes": loader.DEFAULT_ALLOWED_HOSTNAME_SUFFIXES}
    assert multimodal.prepare_kwargs["allowed_url_schemes"] is loader.DEFAULT_ALLOWED_URL_SCHEMES
    assert set(loader.IMAGE_MULTIMODAL_ROUTES) == set(IMAGE_DOMAIN_SPECIFIC_ROUTES)
    assert loader.DEFAULT_ALLOWED_URL_SCHEMES == {"https"} and len(loader.DEFAULT_ALLOWED_HOSTNAME_SUFFIXES) == 2
    assert loader.DEFAULT_IMAGE_ENCODER_MODEL == "openai/clip-vit-base-patch32"
    assert loader._MULTIMODAL_ROUTES_PATH.name == "image_multimodal.yaml"


def test_preset_records_are_frozen_with_defaults():
    record = loader._PresetConfig({"a": ["x"]})
    assert (record.prepare_fn, record.prepare_kwargs) == (None, None)
    assert record == loader._PresetConfig(routes={"a": ["x"]})
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.routes = {}


def test_an_allowed_url_is_downloaded_into_an_attachment(image_server):
    attachment = loader._download_file(f"{image_server}/cat.png", {"http"}, {"127.0.0.1"}, batch=3)
    assert isinstance(attachment, Attachment) and attachment.data == PNG and attachment.mime_type == "image/png"


@pytest.mark.parametrize(
    ("url", "schemes", "hosts"),
    [
        ("http://www.dropbox.com/cat.png", None, None),
        ("http://127.0.0.1/cat.png", {"http"}, None),
        ("http://www.dropbox.com/cat.png", "default", "default"),
        ("https://evil-dl.dropboxusercontent.com.example/cat.png", "default", "default"),
        ("https://notdl.dropboxusercontent.com/cat.png", {"https"}, {"dl.dropboxusercontent.com"}),
        ("https://user:@dl.dropboxusercontent.com/cat.png", "default", "default"),
    ],
)
def test_disallowed_urls_are_skipped_with_a_warning(caplog, url, schemes, hosts):
    arguments = {}
    if schemes != "default":
        arguments["allowed_url_schemes"] = schemes
    if hosts != "default":
        arguments["allowed_hostname_suffixes"] = hosts
    with caplog.at_level(logging.WARNING):
        assert loader._download_file(url, **arguments) is None
    assert [r.message.split(": ", 1)[0] for r in caplog.records] == ["Skipping file download from disallowed URL"]


def test_logged_urls_never_show_a_password(caplog):
    with caplog.at_level(logging.WARNING):
        loader._download_file("https://user:hunter2@dl.dropboxusercontent.com/cat.png")
    assert "hunter2" not in caplog.text and "Skipping file download from disallowed URL: https://***@dl.dropboxusercontent.com/cat.png" in caplog.text


def test_a_failed_download_is_logged_and_gives_none(image_server, caplog):
    with caplog.at_level(logging.WARNING):
        assert loader._download_file(f"{image_server}/missing.png", {"http"}, {"127.0.0.1"}) is None
    assert caplog.records[-1].message.startswith(f"Failed to download file from {image_server}/missing.png: ")
