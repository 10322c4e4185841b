"""The backend adapter contract."""

import logging

import pytest

from vorl_pipeline.exceptions import PipelineNotImplementedError
from vorl_pipeline.router.backend.base_adapter import BaseAdapter


class EchoAdapter(BaseAdapter):
    async def route(self, source, **kwargs):
        answer = source or None
        return answer if self._validate_route(answer, kwargs.get("route_filter")) else None


@pytest.fixture
def adapter():
    return EchoAdapter()


def test_abstract_route_and_logger(adapter):
    with pytest.raises(TypeError, match="route"):
        BaseAdapter()

    class Incomplete(BaseAdapter):
        pass

    with pytest.raises(TypeError):
        Incomplete()
    assert adapter._logger is logging.getLogger("EchoAdapter")


@pytest.mark.parametrize(
    ("route_name", "route_filter", "valid", "warning"),
    [
        (None, None, False, "Routing returned no result."),
        (None, set(), False, "Routing returned no result."),
        (None, {"a"}, False, "Routing returned no result."),
        ("b", None, True, None),
        ("b", set(), True, None),
        ("b", {"a"}, False, "Route 'b' not in filter {'a'}."),
        ("a", {"a"}, True, None),
        ("", None, True, None),
        ("", {"a"}, False, "Route '' not in filter {'a'}."),
        (["a"], {"a"}, False, "Route ['a'] not in filter {'a'}."),  # never a TypeError from the set lookup
    ],
)
def test_validate_route(adapter, caplog, route_name, route_filter, valid, warning):
    with caplog.at_level(logging.WARNING):
        assert adapter._validate_route(route_name, route_filter=route_filter) is valid
    assert [r.getMessage() for r in caplog.records] == ([warning] if warning else [])


async def test_route_and_defaults(adapter):
    assert await adapter.route("a", route_filter={"a"}) == "a"
    assert await adapter.embed_routes() is None
    with pytest.raises(PipelineNotImplementedError, match="from_file is not supported"):
        EchoAdapter.from_file("routes.yaml", encoder=None)
    with pytest.raises(PipelineNotImplementedError, match="Training is not supported"):
        adapter.train([])

    class Delegating(BaseAdapter):
        async def route(self, source, **kwargs):
            return await super().route(source, **kwargs)

    with pytest.raises(PipelineNotImplementedError, match="This functionality is not implemented"):
        await Delegating().route("x")
