# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from pydantic.main import BaseModel
from typing import Any

RESERVED_HYPERPARAMETER_KEYS: frozenset

class SVMConfig(BaseModel):
    num_classes: int
    threshold: float = ...

class KNNConfig(BaseModel):
    num_classes: int
    threshold: float = ...

class MLPConfig(BaseModel):
    num_classes: int
    input_dim: int
    idx_to_model: dict[int, str]
    hidden_layer_sizes: list[int]
    activation: str = ...
    hyperparameters: dict[str, Any] = ...
    threshold: float = ...
    def build_hyperparameter(self, overrides: Any = None) -> Any: ...
