"""Helpers of the router tests: a router whose selector and an adapter whose `route` answer what the
test scripts, and a check for the modules of later subsystems."""

import importlib

import pytest

from vorl_pipeline.router.backend.base_adapter import BaseAdapter
from vorl_pipeline.router.router import BaseRouter


class ScriptedRouter(BaseRouter):
    """Answers `answer` from `_select_route` and records each call's source and filter."""

    def __init__(self, answer, default_route="general", valid_routes=None, output_analytics=False):
        self.answer = answer
        self.calls = []
        super().__init__(default_route, valid_routes or {"general", "billing", "support"}, output_analytics)

    async def _select_route(self, source, route_filter=None):
        self.calls.append((source, route_filter))
        return self.answer


class ScriptedAdapter(BaseAdapter):
    """Answers (or raises) what the test scripts, recording each call."""

    def __init__(self, answer=None):
        super().__init__()
        self.answer = answer
        self.calls = []

    async def route(self, source, **kwargs):
        self.calls.append((source, kwargs))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def import_if_built(module):
    """The module, or None while it is not part of the installation (other import errors propagate)."""
    try:
        return importlib.import_module(module)
    except ModuleNotFoundError as missing:
        if missing.name == module:
            return None
        raise


def is_built(module):
    return import_if_built(module) is not None


def built_or_skip(module):
    """The module, or a skipped test while it is not built yet."""
    return import_if_built(module) or pytest.skip(f"{module} is not built yet")
