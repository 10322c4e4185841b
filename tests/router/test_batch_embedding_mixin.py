"""Batch embedding: batching and order, item preparation, failure containment and the concurrency bound."""

import asyncio
import inspect
import logging
import threading

import pydantic
import pytest

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.router.backend._mixin.batch_embedding_mixin import (
    DEFAULT_BATCH_EMBED_CONFIG,
    DEFAULT_BATCH_SIZE,
    BatchEmbedConfig,
    BatchEmbeddingMixin,
    _is_async_callable,
)

LOGGER = "vorl_pipeline.router.backend._mixin.batch_embedding_mixin"
embed_in_batches = BatchEmbeddingMixin._embed_in_batches


class RecordingEmbedder:
    """An async embed_fn: the vector of an item is [item]; records each call's inputs. Batches whose first
    input is in `fail_on` raise `failure`; `delays` makes earlier batches finish later."""

    def __init__(self, fail_on=(), failure=None, delays=None):
        self.calls = []
        self.fail_on = set(fail_on)
        self.failure = failure or RuntimeError("embedding service down")
        self.delays = delays or {}

    async def __call__(self, inputs):
        self.calls.append(list(inputs))
        await asyncio.sleep(self.delays.get(inputs[0], 0))
        if inputs[0] in self.fail_on:
            raise self.failure
        return [[item] for item in inputs]


def messages(caplog, level):
    return [record.getMessage() for record in caplog.records if record.name == LOGGER and record.levelno == level]


@pytest.fixture(autouse=True)
def info_logs(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)


async def test_empty_contents_give_an_empty_list_without_any_call(caplog):
    embedder = RecordingEmbedder()
    assert await embed_in_batches([], embedder) == []
    assert embedder.calls == [] and messages(caplog, logging.INFO) == []


async def test_items_are_embedded_in_batches_and_come_back_in_input_order(caplog):
    embedder = RecordingEmbedder(delays={0: 0.03, 10: 0.01})  # batch 1 finishes last
    result = await embed_in_batches(list(range(25)), embedder)
    assert result == [[n] for n in range(25)]
    assert [len(call) for call in embedder.calls] == [10, 10, 5]
    assert sorted(messages(caplog, logging.INFO)) == ["Processed batch 1/3", "Processed batch 2/3", "Processed batch 3/3"]


async def test_the_defaults_make_one_batch_of_ten(caplog):
    assert (DEFAULT_BATCH_SIZE, DEFAULT_BATCH_EMBED_CONFIG.batch_size) == (10, 10)
    assert inspect.signature(embed_in_batches).parameters["config"].default is DEFAULT_BATCH_EMBED_CONFIG
    embedder = RecordingEmbedder()
    await embed_in_batches(list(range(10)), embedder)
    assert len(embedder.calls) == 1 and messages(caplog, logging.INFO) == ["Processed batch 1/1"]


def fourth_is_dropped(item):
    return None if item == "d" else item.upper()


async def async_fourth_is_dropped(item):
    return fourth_is_dropped(item)


def returns_a_coroutine(item):
    return async_fourth_is_dropped(item)


class AsyncCallable:
    async def __call__(self, item):
        return fourth_is_dropped(item)


@pytest.mark.parametrize("prepare_fn", [fourth_is_dropped, async_fourth_is_dropped, returns_a_coroutine, AsyncCallable()],
                         ids=["sync", "async", "sync-returning-coroutine", "async-call-operator"])
async def test_items_whose_preparation_gives_none_are_left_out(prepare_fn, caplog):
    embedder = RecordingEmbedder()
    items = list("abcdefghij")
    result = await embed_in_batches(items, embedder, BatchEmbedConfig(prepare_fn=prepare_fn))
    assert embedder.calls == [[item.upper() for item in items if item != "d"]]
    assert result[3] is None and result[:3] == [["A"], ["B"], ["C"]] and result[4] == ["E"]
    assert messages(caplog, logging.WARNING) == []


async def test_a_failing_preparation_is_logged_and_the_rest_of_its_batch_is_embedded(caplog):
    def prepare(item):
        if item == "bad":
            raise ValueError("cannot read it")
        return 0 if item == "zero" else item

    embedder = RecordingEmbedder()
    result = await embed_in_batches(["ok", "bad", "zero", ""], embedder, BatchEmbedConfig(prepare_fn=prepare))
    assert result == [["ok"], None, [0], [""]]
    assert embedder.calls == [["ok", 0, ""]]
    assert messages(caplog, logging.WARNING) == ["Failed to prepare item 'bad', skipping: cannot read it"]


async def test_a_batch_without_survivors_is_not_sent(caplog):
    embedder = RecordingEmbedder()
    config = BatchEmbedConfig(batch_size=2, prepare_fn=lambda item: None if item < 2 else item)
    assert await embed_in_batches([0, 1, 2, 3], embedder, config) == [None, None, [2], [3]]
    assert embedder.calls == [[2, 3]]
    assert sorted(messages(caplog, logging.INFO)) == ["Processed batch 1/2", "Processed batch 2/2"]


async def test_none_items_without_a_transform_are_not_sent():
    embedder = RecordingEmbedder()
    assert await embed_in_batches(["a", None, "b"], embedder) == [["a"], None, ["b"]]
    assert embedder.calls == [["a", "b"]]


async def test_a_synchronous_transform_runs_in_a_worker_thread_with_the_extra_keywords():
    threads = []

    def prepare(item, suffix):
        threads.append(threading.get_ident())
        return item + suffix

    config = BatchEmbedConfig(prepare_fn=prepare, prepare_kwargs={"suffix": "!"})
    assert await embed_in_batches(["a", "b"], RecordingEmbedder(), config) == [["a!"], ["b!"]]
    assert threading.get_ident() not in threads


async def test_a_failed_embedding_call_drops_only_its_batch(caplog):
    embedder = RecordingEmbedder(fail_on={10})
    result = await embed_in_batches(list(range(25)), embedder)
    assert result == [[n] for n in range(10)] + [None] * 10 + [[n] for n in range(20, 25)]
    assert messages(caplog, logging.WARNING) == ["Batch 2/3 failed to embed, skipping: embedding service down"]


async def test_a_synchronous_embed_function_fails_every_batch(caplog):
    result = await embed_in_batches(list(range(12)), lambda inputs: [[item] for item in inputs])
    assert result == [None] * 12
    assert len(messages(caplog, logging.WARNING)) == 2


async def test_not_implemented_ends_the_run_without_a_warning(caplog):
    class NoEmbedding(NotImplementedError):
        pass

    with pytest.raises(NoEmbedding):
        await embed_in_batches(list(range(25)), RecordingEmbedder(fail_on={10}, failure=NoEmbedding()))
    assert messages(caplog, logging.WARNING) == []


async def test_a_wrong_number_of_embeddings_ends_the_run():
    async def one_short(inputs):
        return [[item] for item in inputs[:-1]] if len(inputs) == 10 else [[item] for item in inputs]

    with pytest.raises(PipelineValueError) as raised:
        await embed_in_batches(list(range(15)), one_short)
    assert str(raised.value) == (
        "embed_fn produced 9 value(s) for 10 prepared item(s) in this batch; the two must have the same length. "
        "Make the embedding invoker return one embedding per input and retry."
    )


async def test_max_concurrency_bounds_batches_preparations_and_embedding_calls():
    in_flight = {"batches": 0, "preparations": 0, "embeddings": 0}
    peaks = dict(in_flight)

    def enter(kind):
        in_flight[kind] += 1
        peaks[kind] = max(peaks[kind], in_flight[kind])

    async def prepare(item):
        enter("preparations")
        await asyncio.sleep(0.001)
        in_flight["preparations"] -= 1
        return item

    async def embed(inputs):
        enter("embeddings")
        await asyncio.sleep(0.002)
        in_flight["embeddings"] -= 1
        return [[item] for item in inputs]

    original = BatchEmbeddingMixin._embed_batch

    async def counted_batch(*args):
        enter("batches")
        try:
            return await original(*args)
        finally:
            in_flight["batches"] -= 1

    config = BatchEmbedConfig(batch_size=4, prepare_fn=prepare, max_concurrency=2)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(BatchEmbeddingMixin, "_embed_batch", staticmethod(counted_batch))
        result = await embed_in_batches(list(range(20)), embed, config)
    assert result == [[n] for n in range(20)]
    assert peaks["batches"] == 2 and peaks["preparations"] == 2 and 1 <= peaks["embeddings"] <= 2


@pytest.mark.parametrize("fields", [{"batch_size": 0}, {"max_concurrency": 0}, {"prepare_fn": 5}, {"prepare_kwargs": {1: 2}}])
def test_the_config_refuses_values_outside_its_rules(fields):
    with pytest.raises(pydantic.ValidationError):
        BatchEmbedConfig(**fields)


def test_the_config_is_frozen():
    with pytest.raises(pydantic.ValidationError):
        DEFAULT_BATCH_EMBED_CONFIG.batch_size = 5
    assert DEFAULT_BATCH_EMBED_CONFIG.model_dump() == {
        "batch_size": 10, "prepare_fn": None, "max_concurrency": None, "prepare_kwargs": None}


def test_what_counts_as_an_asynchronous_callable():
    async def coroutine_function(item):
        return item

    own_attribute = type("Plain", (), {})()
    own_attribute.__call__ = coroutine_function
    assert _is_async_callable(coroutine_function) and _is_async_callable(AsyncCallable())
    assert not _is_async_callable(returns_a_coroutine) and not _is_async_callable(own_attribute)


SECRET_URL = "https://bob:pw123@host.example/img.png?sig=TOKEN9"
MASKED_URL = "https://***@host.example/img.png?***"


def prepare_fails_on_its_item(item):
    raise ValueError(f"could not fetch {item}")


@pytest.mark.parametrize(
    ("embedder", "config", "warning"),
    [
        (
            RecordingEmbedder(fail_on={"a"}, failure=RuntimeError(f"Incorrect API key provided: sk-proj-Zx81Qw. url={SECRET_URL}")),
            BatchEmbedConfig(batch_size=2),
            f"Batch 1/1 failed to embed, skipping: Incorrect API key provided: *** url={MASKED_URL}",
        ),
        (
            RecordingEmbedder(),
            BatchEmbedConfig(batch_size=2, prepare_fn=prepare_fails_on_its_item),
            f"Failed to prepare item '{MASKED_URL}', skipping: could not fetch {MASKED_URL}",
        ),
    ],
    ids=["embedding", "preparation"],
)
async def test_warnings_mask_the_secrets_of_the_error_and_the_item(embedder, config, warning, caplog):
    items = ["a", SECRET_URL] if config.prepare_fn is None else [SECRET_URL]
    assert await embed_in_batches(items, embedder, config) == [None] * len(items)
    assert warning in messages(caplog, logging.WARNING)
    assert not any(secret in record.getMessage() for record in caplog.records for secret in ("pw123", "TOKEN9", "Zx81Qw"))
