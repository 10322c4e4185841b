# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any
from vorl_pipeline.router.backend.aurelio.encoders.clip_encoder import CLIPImageEncoder as CLIPEncoder

ROUTES: dict

def get_router_image_domain_specific(**_: Any) -> Any: ...
