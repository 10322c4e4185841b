"""Helpers of the Aurelio backend tests: keyword vectors, a fake embedding-model invoker and a
synchronous dense encoder over them, a small PNG, and a heartbeat that shows a blocked event loop."""

import asyncio
import io
import threading

from PIL import Image
from semantic_router.encoders.base import DenseEncoder
from vorl_inference.em_invoker import BaseEMInvoker
from vorl_inference.schema import Attachment

# Axis 0: billing words, 1: support words, 2: images, 3: anything else.
KEYWORDS = {"invoice": 0, "refund": 0, "password": 1, "login": 1}
ROUTES = {"billing": ["invoice question", "refund please"], "support": ["reset password", "login fails"]}


def png_bytes(color=(200, 30, 30), size=(8, 8)):
    buffer = io.BytesIO()
    Image.new("RGB", size, color).save(buffer, format="PNG")
    return buffer.getvalue()


def vector_of(item):
    vector = [0.0, 0.0, 0.0, 0.0]
    if isinstance(item, (bytes, Attachment)):
        vector[2] = 1.0
        return vector
    text = str(item).lower()
    axis = next((axis for word, axis in KEYWORDS.items() if word in text), 3)
    vector[axis] = 1.0
    return vector


class FakeInvoker(BaseEMInvoker):
    """Keyword vectors; records every call's contents, loop and thread; can be told to fail or wait."""

    def __init__(self, delay=0.0, failure=None):
        self.calls = []
        self.loops = []
        self.threads = []
        self.delay = delay
        self.failure = failure

    async def _invoke(self, contents):
        self.calls.append(list(contents))
        self.loops.append(asyncio.get_running_loop())
        self.threads.append(threading.get_ident())
        if self.delay:
            await asyncio.sleep(self.delay)
        if self.failure is not None:
            raise self.failure
        return [vector_of(item) for item in contents]


class KeywordEncoder(DenseEncoder):
    """A synchronous dense encoder over the keyword vectors."""

    name: str = "keyword-encoder"
    score_threshold: float = 0.5
    calls: list = []

    def __call__(self, docs):
        self.calls.append(list(docs))
        return [vector_of(doc) for doc in docs]


def _bytes_to_unicode():
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    codes = printable[:]
    extra = 0
    for byte in range(256):
        if byte not in printable:
            printable.append(byte)
            codes.append(256 + extra)
            extra += 1
    return dict(zip(printable, map(chr, codes)))


def make_tiny_clip(directory):
    """A randomly initialised CLIP model (32-pixel images, 16-d projections) with a byte-level
    tokenizer, saved in `directory`: loads offline in well under a second."""
    import json

    import torch
    from transformers import CLIPConfig, CLIPImageProcessor, CLIPModel, CLIPProcessor, CLIPTokenizer

    torch.manual_seed(0)
    characters = list(_bytes_to_unicode().values())
    vocab = {token: n for n, token in enumerate(characters + [c + "</w>" for c in characters])}
    vocab["<|startoftext|>"] = len(vocab)
    vocab["<|endoftext|>"] = len(vocab)
    (directory / "vocab.json").write_text(json.dumps(vocab), encoding="utf-8")
    (directory / "merges.txt").write_text("#version: 0.2\n", encoding="utf-8")
    tokenizer = CLIPTokenizer(vocab_file=str(directory / "vocab.json"), merges_file=str(directory / "merges.txt"))
    images = CLIPImageProcessor(size={"shortest_edge": 32}, crop_size={"height": 32, "width": 32})
    CLIPProcessor(image_processor=images, tokenizer=tokenizer).save_pretrained(directory)
    start, end = vocab["<|startoftext|>"], vocab["<|endoftext|>"]
    text = dict(vocab_size=len(vocab), hidden_size=32, intermediate_size=37, num_hidden_layers=2, num_attention_heads=2,
                max_position_embeddings=77, bos_token_id=start, eos_token_id=end, pad_token_id=end)
    vision = dict(hidden_size=32, intermediate_size=37, num_hidden_layers=2, num_attention_heads=2, image_size=32, patch_size=8)
    CLIPModel(CLIPConfig(text_config=text, vision_config=vision, projection_dim=16)).save_pretrained(directory)
    return directory


async def heartbeat(beats):
    """Counts in `beats[0]` the wake-ups of a task that sleeps 1 ms at a time, until cancelled."""
    while True:
        await asyncio.sleep(0.001)
        beats[0] += 1
