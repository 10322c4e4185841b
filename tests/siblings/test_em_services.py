"""The embedding services of the inference stand-in: model ids, the invoker builder and the EM
component's similarity computation."""

import pytest

from vorl_inference.component import EMComponent
from vorl_inference.em_invoker import FunctionEMInvoker, build_em_invoker, register_em_provider
from vorl_inference.em_invoker import builder
from vorl_inference.schema import ModelId


@pytest.fixture
def providers(monkeypatch):
    """The builder's provider table, restored after the test."""
    monkeypatch.setattr(builder, "_PROVIDERS", dict(builder._PROVIDERS))


@pytest.mark.parametrize(
    ("text", "provider", "name"),
    [("openai/text-embedding-3-small", "openai", "text-embedding-3-small"), ("hub/org/model", "hub", "org/model")],
)
def test_model_ids_read_and_write_provider_slash_name(text, provider, name):
    model_id = ModelId.from_string(text)
    assert (model_id.provider, model_id.name, str(model_id)) == (provider, name, text)


@pytest.mark.parametrize("text", ["no-provider", "/name", "provider/", "", None])
def test_malformed_model_ids_are_refused(text):
    with pytest.raises(ValueError, match="provider/name"):
        ModelId.from_string(text)


def test_the_builder_uses_the_registered_provider_factory(providers):
    seen = []
    invoker = FunctionEMInvoker(lambda contents: [[1.0] for _ in contents])
    register_em_provider("recording", lambda model_id, credentials, config: seen.append((model_id, credentials, config)) or invoker)
    assert build_em_invoker(model_id="recording/m1", credentials={"key": "k"}, config={"dim": 1}) is invoker
    assert seen == [(ModelId(provider="recording", name="m1"), {"key": "k"}, {"dim": 1})]


def test_the_builder_refuses_unknown_providers_and_factories_that_make_no_invoker(providers):
    with pytest.raises(ValueError, match="No EM provider registered for model id 'nobody/model'"):
        build_em_invoker(model_id="nobody/model")
    register_em_provider("broken", lambda model_id, credentials, config: "not an invoker")
    with pytest.raises(TypeError, match="returned str, not an EM invoker"):
        build_em_invoker(model_id="broken/model")
    with pytest.raises(ValueError, match="serves only"):
        build_em_invoker(model_id="sentence-transformers/another-model")


def test_similarities_are_cosines_in_the_order_of_the_vectors():
    component = EMComponent(FunctionEMInvoker(lambda contents: []))
    similarities = component._calculate_similarities([1.0, 0.0], [[3.0, 4.0], [0.0, 2.0], [-1.0, 0.0], [0.0, 0.0]])
    assert similarities == pytest.approx([0.6, 0.0, -1.0, 0.0])
    assert component._calculate_similarities([0.0, 0.0], [[1.0, 0.0]]) == [0.0]
