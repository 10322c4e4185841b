# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any

EXPECTED_TENSOR_DIMS: int

def embedding_to_tensor(embedding: Any) -> Any: ...

def build_yaml_config(model_path: Any, hparam: Any = None, extra: Any = None) -> Any: ...
