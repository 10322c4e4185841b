# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any

def redact_secrets(text: Any) -> Any: ...

def redact_url(url: Any) -> Any: ...
