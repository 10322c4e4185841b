"""Routing real sentences with the offline MiniLM invoker of the inference stand-in."""

import asyncio
import logging
import shutil

import numpy as np
import pytest
from embedding_fakes import shared_minilm

from vorl_inference.em_invoker import build_em_invoker
from vorl_inference.em_invoker.minilm_em_invoker import MiniLMEMInvoker, packaged_model_dir
from vorl_inference.schema import Attachment, ModelId
from vorl_pipeline.exceptions import PipelineRuntimeError
from vorl_pipeline.router import SemanticRouter, SimilarityBasedRouter
from vorl_pipeline.router import semantic_router as semantic_module
from vorl_pipeline.router.schema import FallbackReason, RouterOutput

# Written as a user would: a few example requests per route.
ROUTES = {
    "billing": ["I was charged twice this month", "Can I get a copy of my invoice?",
                "Why is my bill higher than usual?", "Update the credit card on my account"],
    "shipping": ["Where is my package?", "When will my order arrive?", "The tracking number doesn't work",
                 "Can you ship to Canada?", "My delivery is late"],
    "returns": ["I want to return these shoes", "How do I send back an item?",
                "Can I exchange this for a different size?", "What is your refund policy for returns?"],
    "tech_support": ["The app crashes when I open it", "I can't log in to my account",
                     "The website shows an error page", "My password reset email never came"],
    "weather": ["Will it rain tomorrow?", "What's the temperature outside?", "Is it going to snow this weekend?",
                "How hot will it be today?"],
    "cooking": ["How long should I boil an egg?", "Give me a recipe for pancakes",
                "What can I cook with chicken and rice?", "How do I make bread dough rise?"],
    "travel": ["Find me a cheap flight to Paris", "Which hotels are near the airport?", "Do I need a visa for Japan?",
               "Book a train ticket to Berlin"],
    "health": ["I have a headache and a fever", "How much sleep does an adult need?",
               "What are the symptoms of the flu?", "Is it safe to take ibuprofen daily?"],
    "sports": ["Who won the football game last night?", "When does the basketball season start?",
               "What's the score of the tennis match?", "Which team leads the league?"],
}
# Paraphrases that are none of the examples.
HELD_OUT = [
    ("There are two identical payments on my statement", "billing"),
    ("Please email me last month's receipt", "billing"),
    ("My parcel still hasn't been delivered", "shipping"),
    ("How many days does delivery take?", "shipping"),
    ("This jacket doesn't fit, can I send it back?", "returns"),
    ("I'd like my money back for the broken lamp I returned", "returns"),
    ("The program freezes every time I start it", "tech_support"),
    ("I keep getting an error when signing in", "tech_support"),
    ("Should I bring an umbrella today?", "weather"),
    ("What will the forecast be on Saturday?", "weather"),
    ("What's a good way to roast vegetables?", "cooking"),
    ("How do I bake chocolate chip cookies?", "cooking"),
    ("I need a hotel room in Rome for three nights", "travel"),
    ("What's the cheapest way to fly to London?", "travel"),
    ("My throat is sore and I'm coughing", "health"),
    ("How many hours should I sleep each night?", "health"),
    ("Did the home team win yesterday's match?", "sports"),
    ("Who scored the most goals this season?", "sports"),
]
OFF_TOPIC = ["What is the capital of Mongolia?", "Tell me a joke about cats"]


@pytest.fixture(scope="module")
def minilm():
    return shared_minilm()


@pytest.fixture(scope="module")
def prepared_router(minilm):
    """One router for the module, its examples embedded once (routing is read-only afterwards)."""
    router = SemanticRouter.native("general", set(ROUTES) | {"general"}, minilm, route_examples=ROUTES,
                                   similarity_threshold=0.3)
    asyncio.run(router.embed_routes())
    return router


def test_the_sentence_vectors_are_those_of_all_minilm_l6_v2(minilm):
    vector = minilm.encode(["This is an example sentence"])[0]
    assert vector.shape == (384,) and vector.dtype == np.float32
    assert vector[:5] == pytest.approx([0.0676569, 0.0634959, 0.0487131, 0.0793050, 0.0374481], abs=2e-6)
    assert float(np.linalg.norm(vector)) == pytest.approx(1.0, abs=1e-6)


def test_a_batch_embeds_each_text_as_it_would_alone(minilm):
    texts = ["short", "A much longer sentence that needs a lot more tokens than the first one does."]
    batch = minilm.encode(texts)
    alone = np.stack([minilm.encode([text])[0] for text in texts])
    assert np.allclose(batch, alone, atol=1e-5)
    assert minilm.encode([]).shape == (0, 384)


async def test_invoke_answers_lists_of_floats(minilm):
    vector = await minilm.invoke("Where is my package?")
    vectors = await minilm.invoke(["Where is my package?", ("Where is", "my package?")])
    assert isinstance(vector, list) and len(vector) == 384 and all(isinstance(x, float) for x in vector)
    # a batch pads its texts to one length: its vectors match the lone one to float32 rounding, not bit for bit
    assert vectors[0] == pytest.approx(vector, abs=1e-6) and vectors[1] == pytest.approx(vector, abs=1e-6)


async def test_an_attachment_is_refused_by_the_text_model(minilm):
    with pytest.raises(ValueError, match="embeds texts only, got Attachment"):
        await minilm.invoke(Attachment.from_bytes(b"\x89PNG\r\n\x1a\n"))


def test_weights_that_do_not_match_the_digest_are_not_loaded(tmp_path):
    for path in packaged_model_dir().iterdir():
        if path.is_file() and path.name != "model.safetensors":
            shutil.copy(path, tmp_path / path.name)
    (tmp_path / "model.safetensors").write_bytes(b"\x08\x00\x00\x00\x00\x00\x00\x00{}      ")
    invoker = MiniLMEMInvoker(model_dir=tmp_path)
    with pytest.raises(ValueError, match="does not match the expected SHA-256 digest"):
        invoker.encode(["hello"])


@pytest.mark.parametrize("model_id", ["sentence-transformers/all-MiniLM-L6-v2",
                                      ModelId(provider="sentence-transformers", name="all-MiniLM-L6-v2")])
def test_the_builder_makes_the_minilm_invoker(model_id):
    invoker = build_em_invoker(model_id=model_id)
    assert isinstance(invoker, MiniLMEMInvoker) and invoker.model_id == "sentence-transformers/all-MiniLM-L6-v2"


@pytest.mark.parametrize(("sentence", "route"), HELD_OUT)
async def test_held_out_paraphrases_reach_their_route(prepared_router, sentence, route):
    assert await prepared_router.route(sentence) == route


@pytest.mark.parametrize("sentence", OFF_TOPIC)
async def test_off_topic_questions_get_the_default_route(prepared_router, sentence):
    assert await prepared_router.route(sentence) == "general"


async def test_the_similarity_based_router_routes_real_sentences_and_falls_back_on_images(minilm, caplog):
    router = SimilarityBasedRouter(minilm, {name: ROUTES[name] for name in ("weather", "cooking", "travel")}, "travel")
    assert await router.route("Should I bring an umbrella today?", output_analytics=True) == RouterOutput(route="weather")
    # The text model refuses an image inside the provider call: a failure of the call, not of the router's set-up.
    with caplog.at_level(logging.WARNING, logger="SimilarityBasedRouter"):
        output = await router.route(b"\x89PNG\r\n\x1a\n" + bytes(16), output_analytics=True)
    assert output == RouterOutput(route="travel", fallback_reason=FallbackReason.INVOKE_ERROR)
    assert any("Falling back to the default route: travel." in r.getMessage() for r in caplog.records)


def test_a_preset_router_from_a_model_id_embeds_through_the_invokers_encoder(monkeypatch, minilm):
    pytest.importorskip("semantic_router")
    monkeypatch.setattr(semantic_module, "build_em_invoker", lambda **kwargs: minilm)  # the loaded model, reused
    router = SemanticRouter.from_preset("aurelio", "domain_specific", model_id="sentence-transformers/all-MiniLM-L6-v2",
                                        similarity_threshold=0.3)
    assert type(router.backend.encoder).__name__ == "EMInvokerEncoder"
    for text, route in [("a line graph of temperatures over a year", "chart"),
                        ("an x-ray image of a broken arm", "healthcare_x_ray")]:
        assert asyncio.run(router.route(text)) == route
