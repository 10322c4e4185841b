# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_pipeline.router.preset.aurelio.router_image_domain_specific import get_router_image_domain_specific as aurelio_domain_specific
from vorl_pipeline.router.preset.aurelio.router_image_multimodal import get_router_image_multimodal as aurelio_multimodal
from vorl_pipeline.router.preset.lm_based.router_image_domain_specific import get_router_image_domain_specific as lm_based_domain_specific

PRESET_REGISTRY: dict

def get_preset(router_type: Any, modality: Any, preset_name: Any, **kwargs: Any) -> Any: ...
