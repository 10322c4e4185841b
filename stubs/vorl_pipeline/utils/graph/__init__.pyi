# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any

def create_edge(graph: Any, sources: Any, target: Any) -> Any: ...

def check_non_parallelizable_steps(branches: Any, non_parallelizable_types: Any) -> Any: ...
