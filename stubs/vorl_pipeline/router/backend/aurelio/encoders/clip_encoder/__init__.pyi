# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from semantic_router.encoders.base import DenseEncoder
from typing import Any

class CLIPImageEncoder(DenseEncoder):
    max_image_pixels: int = ...
    def __init__(
        self,
        name: Any = 'openai/clip-vit-base-patch32',
        score_threshold: Any = 0.2,
        max_image_pixels: Any = 25000000,
        **clip_kwargs: Any,
    ) -> None: ...
    def __call__(self, docs: Any) -> Any: ...
    async def acall(self, docs: Any, **kwargs: Any) -> Any: ...
    def model_post_init(self, context: Any, /) -> None: ...
