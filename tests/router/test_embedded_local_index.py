"""The embedded local index: a library LocalIndex filled by embedding routes in concurrent batches."""

import inspect
import logging
import subprocess
import sys
import threading

import pytest
from semantic_router import Route
from semantic_router.encoders.base import DenseEncoder
from semantic_router.index import LocalIndex

from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineValueError
from vorl_pipeline.router.backend._mixin.batch_embedding_mixin import (
    DEFAULT_BATCH_EMBED_CONFIG,
    BatchEmbedConfig,
    BatchEmbeddingMixin,
)
from vorl_pipeline.router.backend.aurelio.index.embedded_local_index import EmbeddedLocalIndex

MIXIN_LOGGER = "vorl_pipeline.router.backend._mixin.batch_embedding_mixin"


class CountingEncoder(DenseEncoder):
    """Embeds "u<n>" as [n, 1, 0]; batches holding an utterance of `fail_on` raise; without `asynchronous`
    only the blocking call works. Records every call's documents and thread."""

    name: str = "counting"
    fail_on: set = set()
    asynchronous: bool = True
    calls: list = []
    threads: list = []
    short_by: int = 0

    def _vectors(self, docs):
        self.calls.append(list(docs))
        self.threads.append(threading.get_ident())
        if self.fail_on & set(docs):
            raise RuntimeError("embedding service down")
        vectors = [[float(doc[1:]), 1.0, 0.0] for doc in docs]
        return vectors[:len(vectors) - self.short_by]

    def __call__(self, docs):
        return self._vectors(docs)

    async def acall(self, docs):
        if not self.asynchronous:
            raise NotImplementedError("no asynchronous call")
        return self._vectors(docs)


def numbered(name, first, last, **fields):
    return Route(name=name, utterances=[f"u{n}" for n in range(first, last + 1)], **fields)


def rows(index):
    return list(zip(index.routes.tolist(), index.utterances.tolist(), strict=True))


def batch_warnings(caplog):
    return [record.getMessage() for record in caplog.records
            if record.name == MIXIN_LOGGER and record.levelno == logging.WARNING]


@pytest.mark.parametrize("routes", [[], [Route(name="empty", utterances=[])]], ids=["no-route", "no-utterance"])
async def test_routes_without_utterances_are_refused_before_any_encoder_call(routes):
    encoder = CountingEncoder(calls=[])
    with pytest.raises(PipelineValueError) as raised:
        await EmbeddedLocalIndex.from_routes(routes, encoder)
    assert str(raised.value) == ("At least one route with at least one utterance is required to build the index. "
                                 "Add at least one utterance to a route and retry.")
    assert encoder.calls == []


async def test_all_utterances_are_embedded_in_batches_and_the_dimension_is_set():
    encoder = CountingEncoder(calls=[])
    routes = [numbered("a", 1, 12, metadata={"team": "x"}), numbered("b", 13, 25)]
    index = await EmbeddedLocalIndex.from_routes(routes, encoder)
    assert type(index) is EmbeddedLocalIndex and isinstance(index, LocalIndex) and isinstance(index, BatchEmbeddingMixin)
    assert sorted(map(len, encoder.calls)) == [5, 10, 10]
    assert rows(index) == [("a", f"u{n}") for n in range(1, 13)] + [("b", f"u{n}") for n in range(13, 26)]
    assert index.index.tolist()[0] == [1.0, 1.0, 0.0] and index.dimensions == 3
    assert index.metadata[0] is index.metadata[11] and index.metadata[0] == {"team": "x"}
    assert index.metadata[12] == {} and index.metadata[12] is not index.metadata[13]
    assert inspect.signature(EmbeddedLocalIndex.from_routes).parameters["batch_config"].default is DEFAULT_BATCH_EMBED_CONFIG


async def test_a_failed_batch_drops_its_utterances_with_a_warning(caplog):
    encoder = CountingEncoder(calls=[], fail_on={"u15"})
    index = await EmbeddedLocalIndex.from_routes([numbered("a", 1, 12), numbered("b", 13, 25)], encoder)
    assert rows(index) == [("a", f"u{n}") for n in range(1, 11)] + [("b", f"u{n}") for n in range(21, 26)]
    assert batch_warnings(caplog) == ["Batch 2/3 failed to embed, skipping: embedding service down"]


async def test_a_route_that_loses_every_utterance_fails_the_build_unless_partial_is_allowed():
    routes = [numbered("a", 1, 10), numbered("b", 11, 20), numbered("c", 21, 25)]
    with pytest.raises(PipelineRuntimeError) as raised:
        await EmbeddedLocalIndex.from_routes(routes, CountingEncoder(calls=[], fail_on={"u11"}))
    assert str(raised.value) == (
        "Every utterance of route(s) 'b' failed to embed, so the index would leave them out. Check the embedding "
        "invoker and retry, or pass allow_partial=True to build the index without them.")
    index = await EmbeddedLocalIndex.from_routes(routes, CountingEncoder(calls=[], fail_on={"u11"}), allow_partial=True)
    assert sorted(set(index.routes.tolist())) == ["a", "c"] and len(index) == 15


@pytest.mark.parametrize("allow_partial", [False, True])
async def test_losing_every_utterance_fails_the_build(allow_partial):
    encoder = CountingEncoder(calls=[], fail_on={"u1", "u11"})
    with pytest.raises(PipelineRuntimeError) as raised:
        await EmbeddedLocalIndex.from_routes([numbered("a", 1, 15)], encoder, allow_partial=allow_partial)
    assert str(raised.value) == ("Failed to encode any utterance \u2014 cannot build the router index. Check the "
                                 "embedding invoker and retry.")


async def test_without_an_asynchronous_call_the_blocking_call_runs_in_worker_threads():
    encoder = CountingEncoder(calls=[], threads=[], asynchronous=False)
    index = await EmbeddedLocalIndex.from_routes([numbered("a", 1, 25)], encoder)
    assert rows(index) == [("a", f"u{n}") for n in range(1, 26)]
    assert len(encoder.threads) == 3 and threading.get_ident() not in encoder.threads


async def test_an_encoder_that_cannot_embed_at_all_ends_the_build():
    class NoEmbedding(CountingEncoder):
        def __call__(self, docs):
            raise NotImplementedError("no blocking call either")

    with pytest.raises(NotImplementedError, match="no blocking call either"):
        await EmbeddedLocalIndex.from_routes([numbered("a", 1, 3)], NoEmbedding(asynchronous=False))


async def test_a_short_answer_from_the_encoder_ends_the_build():
    with pytest.raises(PipelineValueError, match="embed_fn produced 2 value\\(s\\) for 3 prepared item\\(s\\)"):
        await EmbeddedLocalIndex.from_routes([numbered("a", 1, 3)], CountingEncoder(calls=[], short_by=1))


async def test_the_dimension_comes_from_the_first_surviving_vector():
    added = []

    class Widening(CountingEncoder):
        def _vectors(self, docs):
            return [vector + [0.0] * int(doc[1:]) for vector, doc in zip(super()._vectors(docs), docs)]

    class RaggedRows(EmbeddedLocalIndex):
        def add(self, embeddings, routes, utterances, metadata_list=None, **kwargs):
            added.append(embeddings)

    index = await RaggedRows.from_routes([numbered("a", 1, 2), numbered("b", 3, 3)], Widening(calls=[], fail_on={"u1"}),
                                         BatchEmbedConfig(batch_size=1))
    assert [len(vector) for vector in added[0]] == [5, 6] and index.dimensions == 5


async def test_a_subclass_builds_itself_with_its_own_embedding_steps():
    seen = []

    class Recording(EmbeddedLocalIndex):
        @staticmethod
        async def _embed(encoder, docs):
            seen.append(("embed", list(docs)))
            return await EmbeddedLocalIndex._embed(encoder, docs)

        @staticmethod
        async def _embed_in_batches(contents, embed_fn, config):
            seen.append(("batches", config.batch_size))
            return await BatchEmbeddingMixin._embed_in_batches(contents, embed_fn, config)

    index = await Recording.from_routes([numbered("a", 1, 3)], CountingEncoder(calls=[]), BatchEmbedConfig(batch_size=2))
    assert type(index) is Recording
    assert seen == [("batches", 2), ("embed", ["u1", "u2"]), ("embed", ["u3"])]


def test_without_the_library_the_class_raises_the_import_error():
    probe = (
        "import sys; sys.modules['semantic_router'] = None\n"
        "import vorl_pipeline.router.backend.aurelio.index.embedded_local_index as module\n"
        "errors = []\n"
        "for arguments in ((), (1, 2)):\n"
        "    try:\n"
        "        module.EmbeddedLocalIndex(*arguments, key='value')\n"
        "    except ImportError as error:\n"
        "        errors.append(error)\n"
        "print(len(errors), all(error is module.exception for error in errors), hasattr(module.EmbeddedLocalIndex, "
        "'from_routes'), module.EmbeddedLocalIndex.__doc__)\n"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "2 True False Dummy EmbeddedLocalIndex for when semantic_router is not installed."
