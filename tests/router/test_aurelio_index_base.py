"""The route index base: abstract members, the refused write, and the route layer's index protocol
answered from `get_routes`, exercised under a real semantic-router route layer."""

import subprocess
import sys

import numpy as np
import pytest
from semantic_router import Route
from semantic_router.routers import SemanticRouter

from tests.router.aurelio_fakes import KeywordEncoder, vector_of
from vorl_pipeline.exceptions import PipelineNotImplementedError
from vorl_pipeline.router.backend.aurelio.index.aurelio_index import BaseAurelioIndex

ROUTES = {"billing": ["invoice question", "refund please"], "support": ["reset password", "login fails"]}


class MemoryIndex(BaseAurelioIndex):
    """A read-only index over (route, utterance) rows, searched by the keyword vectors."""

    rows: list = []

    def get_routes(self):
        routes = {}
        for route, utterance in self.rows:
            routes.setdefault(route, []).append(utterance)
        return routes

    def query(self, vector, top_k=5, route_filter=None):
        hits = sorted(
            ((float(np.dot(vector, vector_of(utterance))), route) for route, utterance in self.rows
             if not route_filter or route in route_filter),
            reverse=True,
        )[:top_k]
        return np.array([score for score, _ in hits]), [route for _, route in hits]


def memory_index(routes=ROUTES):
    return MemoryIndex(rows=[(name, utterance) for name, utterances in routes.items() for utterance in utterances])


def layer_routes(routes=ROUTES):
    return [Route(name=name, utterances=utterances) for name, utterances in routes.items()]


@pytest.mark.parametrize("missing", ["get_routes", "query"])
def test_a_subclass_must_supply_get_routes_and_query(missing):
    members = {"get_routes": lambda self: {}, "query": lambda self, vector, top_k=5, route_filter=None: None}
    del members[missing]
    incomplete = type("Incomplete", (BaseAurelioIndex,), members)
    with pytest.raises(TypeError, match=missing):
        incomplete()


def test_the_base_bodies_raise_the_default_not_implemented_error():
    class CallsBase(MemoryIndex):
        def get_routes(self):
            return BaseAurelioIndex.get_routes(self)

        def query(self, vector, top_k=5, route_filter=None):
            return BaseAurelioIndex.query(self, vector, top_k, route_filter)

    index = CallsBase()
    for call in (index.get_routes, lambda: index.query(np.zeros(4))):
        with pytest.raises(PipelineNotImplementedError) as raised:
            call()
        assert str(raised.value) == "This functionality is not implemented. Please override it in a subclass."
        assert raised.value.code == "VORL-PIPE-NOT-IMPLEMENTED"


@pytest.mark.parametrize(
    "arguments",
    [([[0.1]], ["a"], ["x"]), {"embeddings": [], "routes": [], "utterances": [], "function_schemas": None, "metadata_list": []}],
    ids=["positional", "keywords"],
)
def test_add_is_refused_naming_the_concrete_class(arguments):
    index = memory_index()
    with pytest.raises(PipelineNotImplementedError) as raised:
        index.add(**arguments) if isinstance(arguments, dict) else index.add(*arguments)
    assert str(raised.value) == (
        "The method `MemoryIndex.add` is not implemented. Subclasses should override this method to provide the "
        "intended functionality."
    )
    assert index.get_routes() == ROUTES


def test_remove_and_sync_leaves_the_index_unchanged():
    index = memory_index()
    assert index._remove_and_sync({"billing": ["invoice question"]}) is None
    assert index.get_routes() == ROUTES


async def test_size_readiness_and_stored_utterances_come_from_get_routes():
    index = memory_index({"a": ["apple", "avocado", 7], "b": ["banana"]})
    assert len(index) == 4 and bool(index)
    assert index.is_ready(extra="ignored") and await index.ais_ready()
    assert index._get_all() == (["apple", "avocado", 7, "banana"], [])
    assert index._get_all(prefix="av", include_metadata=True) == (["avocado"], [{"sr_route": "a", "sr_utterance": "avocado"}])
    assert [(u.route, u.utterance, u.metadata) for u in index.get_utterances(include_metadata=True)] == [
        ("a", "apple", {}), ("a", "avocado", {}), ("a", 7, {}), ("b", "banana", {})]

    empty = memory_index({})
    assert len(empty) == 0 and not empty
    assert not empty.is_ready() and not await empty.ais_ready()
    assert empty.get_utterances() == []


def test_a_route_layer_routes_through_the_index():
    index = memory_index()
    layer = SemanticRouter(encoder=KeywordEncoder(), routes=layer_routes(), index=index, auto_sync=None)
    assert layer("where is my invoice").name == "billing"
    assert layer("my login is broken").name == "support"
    assert layer("where is my invoice", route_filter=["support"]).name is None


def test_a_synced_layer_over_a_matching_index_writes_nothing_and_a_differing_one_is_refused():
    SemanticRouter(encoder=KeywordEncoder(), routes=layer_routes(), index=memory_index(), auto_sync="local")
    extended = {**ROUTES, "support": [*ROUTES["support"], "locked out"]}
    with pytest.raises(PipelineNotImplementedError, match="MemoryIndex.add"):
        SemanticRouter(encoder=KeywordEncoder(), routes=layer_routes(extended), index=memory_index(), auto_sync="local")


def test_the_module_needs_the_aurelio_library():
    probe = (
        "import sys; sys.modules['semantic_router'] = None\n"
        "try:\n"
        "    import vorl_pipeline.router.backend.aurelio.index.aurelio_index\n"
        "except ImportError as error:\n"
        "    print(type(error).__name__, \"pip install 'vorl_pipeline[aurelio]'\" in str(error))\n"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "ModuleNotFoundError True"
