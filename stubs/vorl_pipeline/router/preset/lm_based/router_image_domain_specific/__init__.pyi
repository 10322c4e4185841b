# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any

def get_router_image_domain_specific(
    lm_invoker_kwargs: Any = None,
    prompt_builder_kwargs: Any = None,
) -> Any: ...
