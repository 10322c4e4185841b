"""The image-domain preset data: LM prompts, the route table and the packaged multimodal route file."""

import importlib.resources
import re

import yaml

from vorl_inference.prompt_builder import PromptBuilder
from vorl_pipeline.router.preset.lm_based.image_domain_specific import (
    DEFAULT_MODEL_ID,
    IMAGE_ROUTER_SYSTEM_PROMPT,
    IMAGE_ROUTER_USER_PROMPT,
)
from vorl_pipeline.router.preset.semantic import image_domain_specific as semantic_preset
from vorl_pipeline.router.preset.semantic.image_domain_specific import IMAGE_DOMAIN_SPECIFIC_ROUTES

SIZES = {"chart": 7, "document": 7, "organizational_chart": 5, "nested_tables": 5, "table": 5}


def test_prompt_templates_render_without_placeholders():
    system, user = PromptBuilder(system_template=IMAGE_ROUTER_SYSTEM_PROMPT, user_template=IMAGE_ROUTER_USER_PROMPT).render(
        text="ignored", other=1
    )
    assert user == "image" and DEFAULT_MODEL_ID == "google/gemini-2.5-flash"
    assert system.startswith("\n<CONTEXT>\n") and system.endswith("</OUTPUT_FORMAT>\n")
    assert '{\n  "route": "<Selected Domain Type>"\n}' in system and "{{" not in system
    sections = re.findall(r"^<([A-Z_]+)>$", system, re.MULTILINE)
    assert sections == ["CONTEXT", "OBJECTIVE", "DOMAIN_TYPE_LABELS_AND_DESCRIPTIONS", "INSTRUCTION", "OUTPUT_FORMAT"]
    assert '4. If classification is not possible, return "unknown".' in system


def test_prompt_labels_and_route_table_name_the_same_domains():
    labels = re.findall(r"^- ([a-z_]+): ", IMAGE_ROUTER_SYSTEM_PROMPT, re.MULTILINE)
    assert labels == list(IMAGE_DOMAIN_SPECIFIC_ROUTES) and len(labels) == 12 and "unknown" not in labels
    assert labels[0] == "general_image" and labels[-1] == "document"
    assert "- table: A standard table presenting data in rows and columns, without nested or embedded structures.\n" in IMAGE_ROUTER_SYSTEM_PROMPT


def test_route_table_holds_71_utterances():
    assert sum(map(len, IMAGE_DOMAIN_SPECIFIC_ROUTES.values())) == 71
    assert {route: len(u) for route, u in IMAGE_DOMAIN_SPECIFIC_ROUTES.items()} == {route: SIZES.get(route, 6) for route in IMAGE_DOMAIN_SPECIFIC_ROUTES}
    assert IMAGE_DOMAIN_SPECIFIC_ROUTES["chart"][-1] == "KPI dashboard"
    assert semantic_preset.__annotations__["IMAGE_DOMAIN_SPECIFIC_ROUTES"] == dict[str, list[str]]


def test_packaged_multimodal_route_file_is_found_and_parses():
    resource = importlib.resources.files("vorl_pipeline").joinpath("router/preset/semantic/image_multimodal.yaml")
    routes = yaml.safe_load(resource.read_text(encoding="utf-8"))["image_multimodal_routes"]
    assert list(routes) == list(IMAGE_DOMAIN_SPECIFIC_ROUTES)
    assert all(isinstance(urls, list) and all(u.startswith("https://") for u in urls) for urls in routes.values())
    beside = importlib.resources.files("vorl_pipeline.router.preset.semantic") / "image_multimodal.yaml"
    assert beside.read_text(encoding="utf-8") == resource.read_text(encoding="utf-8")
