# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from semantic_router.encoders.huggingface import HFEndpointEncoder
from typing import Any

class TEIEncoder(HFEndpointEncoder):
    timeout: float = ...
    max_concurrency: int = ...
    def __init__(
        self,
        base_url: Any,
        name: Any = 'tei-encoder',
        api_key: Any = '<empty>',
        score_threshold: Any = 0.0,
        *,
        timeout: Any = 30.0,
        max_concurrency: Any = 8,
    ) -> None: ...
    async def acall(self, docs: Any, **kwargs: Any) -> Any: ...
    def __call__(self, docs: Any) -> Any: ...
    def query(self, payload: Any) -> Any: ...
