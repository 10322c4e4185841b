"""The bytes-compatible route, route flattening, and the lazy packages of the Aurelio backend."""

import base64
import importlib
import json
import subprocess
import sys

import pytest
from semantic_router import Route
from semantic_router.index import LocalIndex
from semantic_router.routers import SemanticRouter

import vorl_pipeline.router.backend.aurelio as backend
import vorl_pipeline.router.backend.aurelio.encoders as encoders
import vorl_pipeline.router.backend.aurelio.index as index_package
from aurelio_fakes import KeywordEncoder, png_bytes
from vorl_inference.schema import Attachment, URLAttachment
from vorl_pipeline.router.backend.aurelio.bytes_compat_route import BytesCompatRoute
from vorl_pipeline.router.backend.aurelio.route_utils import flatten_routes

PNG = png_bytes()


def b64(data):
    return base64.b64encode(data).decode()


@pytest.mark.parametrize(
    ("utterances", "expected"),
    [
        (["a", "b"], ["a", "b"]),
        ([PNG, "text"], [b64(PNG), "text"]),
        ([[b"x", "y"]], [[b64(b"x"), "y"]]),
        ([{b"key": b"v", "n": 1}], [{b"key": b64(b"v"), "n": 1}]),
        ([("caption", b"t")], [("caption", b64(b"t"))]),
        ([Attachment.from_bytes(PNG, filename="a.png")],
         [{"data": b64(PNG), "mime_type": "image/png", "filename": "a.png", "url": None}]),
        ([URLAttachment(url="https://x/a.png")], [{"url": "https://x/a.png", "mime_type": None}]),
        ([bytearray(b"ba")], [b64(b"ba")]),
        ([], []),
    ],
)
def test_to_dict_makes_every_content_utterance_json_safe(utterances, expected):
    route = BytesCompatRoute(name="r", utterances=utterances, metadata={"raw": b"m"})
    as_dict = route.to_dict()
    assert as_dict["utterances"] == expected and as_dict["metadata"] == {"raw": b"m"} and as_dict["name"] == "r"
    assert route.utterances == utterances and as_dict["utterances"] is not route.utterances
    if not any(isinstance(item, dict) for item in utterances):
        json.dumps(as_dict["utterances"])


def test_the_route_layer_hashes_bytes_routes_that_plain_routes_break():
    encoder = KeywordEncoder()
    with pytest.raises(TypeError, match="not JSON serializable"):
        SemanticRouter(encoder=encoder, routes=[Route(name="img", utterances=["a"]), Route(name="raw", utterances=[b"x"])],
                       auto_sync="local")
    layer = SemanticRouter(encoder=encoder, routes=[BytesCompatRoute(name="raw", utterances=[b"x", b"y"])], auto_sync="local")
    assert json.loads(json.dumps(layer.to_config().to_dict()))["routes"][0]["utterances"] == [b64(b"x"), b64(b"y")]
    assert layer._get_hash().value


def test_flatten_routes_gives_one_entry_per_utterance():
    routes = [Route(name="a", utterances=["x", "y"], metadata={"k": 1}), Route(name="empty", utterances=[]),
              Route(name="b", utterances=[PNG], metadata={})]
    texts, names, metadata = flatten_routes(routes)
    assert (texts, names) == (["x", "y", PNG], ["a", "a", "b"]) and texts[2] is PNG
    assert metadata[0] is routes[0].metadata and metadata[1] is routes[0].metadata
    assert metadata[2] == {} and metadata[2] is not routes[2].metadata
    assert flatten_routes([]) == ([], [], [])

    class NoUtterances:
        name = "n"

    with pytest.raises(AttributeError):
        flatten_routes([NoUtterances()])


def run(probe):
    return subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout.strip()


def test_importing_the_packages_loads_nothing_they_export():
    loaded = run(
        "import sys, vorl_pipeline.router.backend.aurelio, vorl_pipeline.router.backend.aurelio.encoders;"
        "print(sorted(m for m in sys.modules if m.startswith(('semantic_router', 'torch', 'transformers', 'langchain_core'))"
        " or m.startswith('vorl_pipeline.router.backend.aurelio.')))"
    )
    assert loaded == "['vorl_pipeline.router.backend.aurelio.encoders']"
    assert run(
        "import sys, vorl_pipeline.router.backend.aurelio.aurelio_adapter;"
        "print(sorted(m for m in sys.modules if m.startswith(('semantic_router', 'torch'))))"
    ) == "[]"
    assert run(
        "import sys; from vorl_pipeline.router.backend.aurelio import TEIEncoder;"
        "print(sorted(m for m in sys.modules if m.startswith('vorl_pipeline.router.backend.aurelio')))"
    ) == str(sorted(["vorl_pipeline.router.backend.aurelio", "vorl_pipeline.router.backend.aurelio.encoders",
                     "vorl_pipeline.router.backend.aurelio.encoders.tei_encoder"]))


def test_exported_names_resolve_to_the_defining_classes_without_caching():
    from vorl_pipeline.router.backend.aurelio.encoders.tei_encoder import TEIEncoder

    assert backend.TEIEncoder is encoders.TEIEncoder is TEIEncoder
    assert backend.AurelioSimilarityAdapter is backend.AurelioSimilarityAdapter
    assert "TEIEncoder" not in vars(backend) and "TEIEncoder" not in vars(encoders)
    import vorl_pipeline.router.backend as router_backend

    assert router_backend.AurelioSimilarityAdapter is backend.AurelioSimilarityAdapter
    assert backend._LAZY_IMPORTS["EMInvokerEncoder"] == "vorl_pipeline.router.backend.aurelio.encoders"
    assert encoders._LAZY_IMPORTS["EMInvokerEncoder"] == "vorl_pipeline.router.backend.aurelio.encoders.em_invoker_encoder"


@pytest.mark.parametrize("package", [backend, encoders, index_package])
def test_unknown_names_wildcards_and_listings(package):
    with pytest.raises(AttributeError) as raised:
        package.Missing
    assert str(raised.value) == "The module has no attribute 'Missing'. Use an attribute that the module exports."
    namespace = {}
    exec(f"from {package.__name__} import *", namespace)
    assert not set(namespace) & set(package._LAZY_IMPORTS)
    assert "__dir__" not in vars(package) and not set(dir(package)) & set(package._LAZY_IMPORTS)
    assert package.importlib is importlib


def test_encoders_is_an_attribute_only_once_imported():
    assert run("import vorl_pipeline.router.backend.aurelio as b; print(hasattr(b, 'encoders'))") == "False"
