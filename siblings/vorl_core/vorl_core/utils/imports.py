"""Checks that optional packages of an installation are present."""

import importlib.util
from collections.abc import Sequence


def check_optional_packages(packages: str | Sequence[str], extras: str | Sequence[str] | None = None) -> None:
    """Raise `ImportError` unless every package in `packages` can be imported.

    `extras` names the installation extras that bring the packages; they only go
    into the error message.
    """
    names = [packages] if isinstance(packages, str) else list(packages)
    missing = [name for name in names if not _is_importable(name)]
    if not missing:
        return
    extra_names = [extras] if isinstance(extras, str) else list(extras or [])
    hint = f" through the extra(s) {', '.join(map(repr, extra_names))}" if extra_names else ""
    raise ImportError(
        f"Optional package(s) {', '.join(map(repr, missing))} not installed. Install them{hint} and retry.",
        name=missing[0],
    )


def _is_importable(name: str) -> bool:
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False
