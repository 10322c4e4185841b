# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any

MERMAID_HEADER: str

def extract_step_diagrams(steps: Any) -> Any: ...

def combine_mermaid_diagrams(base_diagram: Any, step_diagrams: Any) -> Any: ...
