"""The router preset registry and the language-model image preset: lookup by (router type, modality,
preset name), errors that reach the caller unchanged, and the prompt builder and invoker the
language-model preset builds without touching the caller's dicts."""

import pytest

pytest.importorskip("semantic_router")

from model_fakes import invoker_builder  # noqa: E402,F401
from vorl_inference.prompt_builder import PromptBuilder  # noqa: E402
from vorl_inference.schema import OutputTransformerType  # noqa: E402
from vorl_pipeline.exceptions import PipelineValueError  # noqa: E402
from vorl_pipeline.router.preset import preset_loader  # noqa: E402
from vorl_pipeline.router.preset.aurelio import router_image_domain_specific as aurelio_domain  # noqa: E402
from vorl_pipeline.router.preset.aurelio import router_image_multimodal as aurelio_multimodal  # noqa: E402
from vorl_pipeline.router.preset.lm_based import image_domain_specific as prompts  # noqa: E402
from vorl_pipeline.router.preset.lm_based import router_image_domain_specific as lm_preset  # noqa: E402
from vorl_pipeline.router.schema import ModalityType  # noqa: E402

LM_KEY = ("lm_based", "image", "domain_specific")


def test_the_registry_lists_the_three_preset_functions_in_order():
    assert list(preset_loader.PRESET_REGISTRY.items()) == [
        (LM_KEY, lm_preset.get_router_image_domain_specific),
        (("aurelio", "image", "domain_specific"), aurelio_domain.get_router_image_domain_specific),
        (("aurelio", "image", "multimodal"), aurelio_multimodal.get_router_image_multimodal),
    ]
    assert preset_loader.lm_based_domain_specific is lm_preset.get_router_image_domain_specific
    assert preset_loader.aurelio_domain_specific is not preset_loader.lm_based_domain_specific


@pytest.mark.parametrize(
    "key",
    [("aurelio", "image", "generic"), ("Aurelio", "image", "multimodal"), ("aurelio", "IMAGE", "multimodal"),
     ("aurelio", " image", "multimodal"), ("lm_based", "text", "domain_specific")],
)
def test_an_unregistered_key_is_refused_with_the_lookup_chained(key):
    with pytest.raises(PipelineValueError) as caught:
        preset_loader.get_preset(*key)
    assert str(caught.value) == f"Preset not found for key: {key!r}. Use a key of an available preset."
    assert isinstance(caught.value.__cause__, KeyError)


def test_a_modality_member_finds_the_entry_of_its_string(invoker_builder):
    by_member = preset_loader.get_preset(router_type="lm_based", modality=ModalityType.IMAGE, preset_name="domain_specific")
    assert list(by_member) == ["prompt_builder", "lm_invoker"]


def test_preset_errors_reach_the_caller_unchanged(monkeypatch, invoker_builder):
    with pytest.raises(TypeError, match="unexpected keyword argument 'encoder'"):
        preset_loader.get_preset(*LM_KEY, encoder=object())
    with pytest.raises(TypeError, match="encoder"):
        preset_loader.get_preset("aurelio", "image", "multimodal")

    def failing_preset(**kwargs):
        raise KeyError("inside the preset")

    monkeypatch.setitem(preset_loader.PRESET_REGISTRY, ("aurelio", "image", "multimodal"), failing_preset)
    with pytest.raises(KeyError, match="inside the preset"):
        preset_loader.get_preset("aurelio", "image", "multimodal", encoder=object())


def test_keywords_reach_the_preset_function_and_its_result_comes_back_unchanged(monkeypatch):
    calls = []
    result = {"component": object()}

    def preset(**kwargs):
        calls.append(kwargs)
        return result

    monkeypatch.setitem(preset_loader.PRESET_REGISTRY, ("aurelio", "image", "multimodal"), preset)
    assert preset_loader.get_preset("aurelio", "image", "multimodal", encoder="E", batch_size=3) is result
    assert calls == [{"encoder": "E", "batch_size": 3}]


# ---------------------------------------------------------------- language-model image preset


def test_defaults_build_the_image_prompt_and_a_json_invoker_of_the_default_model(invoker_builder):
    components = preset_loader.get_preset(*LM_KEY)
    assert list(components) == ["prompt_builder", "lm_invoker"]
    builder = components["prompt_builder"]
    assert isinstance(builder, PromptBuilder) and builder.default_values == {}
    assert (builder.system_template, builder.user_template) == (prompts.IMAGE_ROUTER_SYSTEM_PROMPT, "image")
    assert invoker_builder.calls == [
        {"model_id": "google/gemini-2.5-flash", "config": {"output_transformer": OutputTransformerType.JSON}}
    ]
    assert components["lm_invoker"] is invoker_builder.invokers[0]


@pytest.mark.parametrize(
    ("lm_invoker_kwargs", "expected_call"),
    [
        ({"config": None}, {"model_id": "google/gemini-2.5-flash", "config": {"output_transformer": OutputTransformerType.JSON}}),
        ({"config": {}, "model_id": "openai/x"}, {"model_id": "openai/x", "config": {"output_transformer": OutputTransformerType.JSON}}),
        ({"config": {"output_transformer": "identity", "temperature": 0}, "timeout": 5},
         {"model_id": "google/gemini-2.5-flash", "config": {"output_transformer": "identity", "temperature": 0}, "timeout": 5}),
    ],
)
def test_invoker_settings_reach_the_builder(invoker_builder, lm_invoker_kwargs, expected_call):
    lm_preset.get_router_image_domain_specific(lm_invoker_kwargs=lm_invoker_kwargs)
    assert invoker_builder.calls == [expected_call]


def test_a_model_id_of_none_is_kept_and_the_inference_librarys_refusal_reaches_the_caller(invoker_builder):
    with pytest.raises(ValueError, match="model_id"):
        lm_preset.get_router_image_domain_specific({"model_id": None})
    assert invoker_builder.calls == [{"model_id": None, "config": {"output_transformer": OutputTransformerType.JSON}}]


def test_the_callers_dicts_are_left_unchanged(invoker_builder):
    config = {"temperature": 0}
    lm_invoker_kwargs = {"model_id": "openai/x", "config": config}
    prompt_builder_kwargs = {"tone": "brief"}
    components = lm_preset.get_router_image_domain_specific(lm_invoker_kwargs, prompt_builder_kwargs)
    assert lm_invoker_kwargs == {"model_id": "openai/x", "config": {"temperature": 0}} and config == {"temperature": 0}
    assert prompt_builder_kwargs == {"tone": "brief"}
    assert components["prompt_builder"].default_values == {"tone": "brief"}
    assert invoker_builder.calls[0]["config"] == {"temperature": 0, "output_transformer": OutputTransformerType.JSON}
    assert invoker_builder.calls[0]["config"] is not config


@pytest.mark.parametrize("template", ["system_template", "user_template"])
def test_the_templates_cannot_be_replaced_and_no_invoker_is_built(invoker_builder, template):
    with pytest.raises(TypeError, match=f"multiple values for keyword argument '{template}'"):
        lm_preset.get_router_image_domain_specific(prompt_builder_kwargs={template: "other"})
    assert invoker_builder.calls == []
