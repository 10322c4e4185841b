"""The router contract: source and filter checks, fallbacks, analytics and the component entry."""

import enum
import logging
import re

import pytest

from vorl_inference.schema import Attachment, TokenUsage, URLAttachment
from vorl_pipeline.exceptions import PipelineNotImplementedError, PipelineValueError
from vorl_pipeline.router.router import BaseRouter
from vorl_pipeline.router.schema import FallbackReason, RouterOutput

from router_fakes import ScriptedRouter

VALID = {"general", "billing", "support"}


def test_default_route_must_be_valid():
    with pytest.raises(PipelineValueError, match=r"default route 'sales' is not in the valid routes: \{.*\}\. Use a default"):
        ScriptedRouter("general", default_route="sales")
    router = ScriptedRouter("general")
    assert (router.default_route, router.output_analytics) == ("general", False)
    assert router.logger is logging.getLogger("ScriptedRouter")


def test_abstract_select_route_is_enforced():
    with pytest.raises(TypeError, match="abstract"):
        BaseRouter("a", {"a"})

    class Incomplete(BaseRouter):
        pass

    with pytest.raises(TypeError, match="_select_route"):
        Incomplete("a", {"a"})


async def test_python_subclass_routes_and_its_base_call_is_not_implemented():
    class Echo(BaseRouter):
        async def _select_route(self, source, route_filter=None):
            return source

    router = Echo("general", VALID)
    assert await router.run(source="billing") == "billing"

    class Delegating(BaseRouter):
        async def _select_route(self, source, route_filter=None):
            return await super()._select_route(source, route_filter)

    with pytest.raises(PipelineNotImplementedError, match="not implemented"):
        await Delegating("general", VALID).route("x")


PROVIDE = "Please provide `source` for the router to work."
EMPTY = "Source cannot be empty. Pass a non-empty source and retry."
INVALID_TYPE = "Invalid source type."
TUPLE = "Tuple source cannot be empty or contain invalid types."
FILTER = "The `route_filter` must be a set of strings."


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({}, PROVIDE),
        ({"source": None}, PROVIDE),
        ({"source": ""}, PROVIDE),
        ({"source": b""}, PROVIDE),
        ({"source": ()}, PROVIDE),
        ({"source": " \t\n"}, EMPTY),
        ({"source": 7}, INVALID_TYPE),
        ({"source": ["a"]}, INVALID_TYPE),
        ({"source": ("a", "")}, TUPLE),
        ({"source": ("a", "  ")}, TUPLE),
        ({"source": ("a", b"x")}, TUPLE),
        ({"source": ("a", ("b",))}, TUPLE),
        ({"source": "x", "route_filter": ["general"]}, FILTER),
        ({"source": "x", "route_filter": frozenset({"general"})}, FILTER),
        ({"source": "x", "route_filter": {"general", 1}}, FILTER),
        ({"source": 7, "route_filter": ["general"]}, INVALID_TYPE),  # the source is checked first
    ],
)
async def test_run_refuses_bad_sources_and_filters(kwargs, message):
    router = ScriptedRouter("billing")
    with pytest.raises(PipelineValueError, match=re.escape(message)):
        await router.run(**kwargs)
    assert router.calls == []


@pytest.mark.parametrize(
    "source",
    ["refund", b"   ", ("text", Attachment.from_bytes(b"\x89PNG\r\n\x1a\n")), URLAttachment(url="https://e.invalid/a.png")],
)
async def test_run_routes_accepted_sources(source):
    router = ScriptedRouter("billing")
    assert await router.run(source=source) == "billing"
    assert router.calls == [(source, None)]


async def test_run_treats_a_none_filter_as_no_filter_and_passes_an_empty_set_on():
    router = ScriptedRouter("billing")
    assert await router.run(source="x", route_filter=None) == "billing"
    assert await router.run(source="x", route_filter=set()) == "billing"
    assert router.calls == [("x", None), ("x", set())]


async def test_run_ignores_other_keywords_and_answers_the_route_even_with_analytics():
    router = ScriptedRouter("billing", output_analytics=True)
    assert await router.run(source="x", event_emitter=object(), extra=1) == "billing"
    assert isinstance(await router.route("x"), RouterOutput)


async def test_route_does_not_validate_its_source():
    router = ScriptedRouter("support")
    assert await router.route("") == "support"


@pytest.mark.parametrize(
    ("route_filter", "message"),
    [
        ({"general", "sales"}, r"contains invalid routes: \['sales'\]\. Use only routes"),
        ({"sales"}, r"contains invalid routes: \['sales'\]"),  # checked before the default-route rule
        ({"billing"}, "the default route must be included in the filter"),
        (["billing", "support"], "the default route must be included"),  # lists are checked the same way
    ],
)
async def test_route_refuses_filters(route_filter, message):
    router = ScriptedRouter("billing")
    with pytest.raises(PipelineValueError, match=message):
        await router.route("x", route_filter)
    assert router.calls == []


@pytest.mark.parametrize(
    "answer",
    ["sales", None, 5, ["billing"], {"route": "billing"}, RouterOutput(route="sales", score=0.9, token_usage=TokenUsage())],
    ids=["unknown", "none", "int", "unhashable-list", "unhashable-dict", "unknown-output"],
)
async def test_unusable_answers_fall_back_to_the_default_route(answer, caplog):
    router = ScriptedRouter(answer)
    with caplog.at_level(logging.WARNING):
        output = await router.route("x", output_analytics=True)
    assert output == RouterOutput(route="general", fallback_reason=FallbackReason.UNKNOWN_ROUTE)
    assert await router.route("x") == "general"
    warning = caplog.records[0].getMessage()
    assert warning.startswith("The selected route ") and warning.endswith(
        "Falling back to the default route: general."
    )
    assert "is not in the valid routes: {" in warning


async def test_valid_route_outside_the_filter_falls_back(caplog):
    router, route_filter = ScriptedRouter("support"), {"general", "billing"}
    with caplog.at_level(logging.WARNING):
        output = await router.route("x", route_filter, output_analytics=True)
    assert output == RouterOutput(route="general", fallback_reason=FallbackReason.UNKNOWN_ROUTE)
    assert [r.getMessage() for r in caplog.records] == [
        f"The selected route 'support' is not in the route filter: {route_filter}. "
        "Falling back to the default route: general."
    ]
    assert await ScriptedRouter("support").route("x", {"general", "support"}) == "support"


async def test_valid_output_record_is_returned_as_it_is():
    record = RouterOutput(route="billing", score=0.7, scores={"billing": 0.7}, token_usage=TokenUsage(input_tokens=3))
    router = ScriptedRouter(record)
    assert await router.route("x", output_analytics=True) is record
    assert await router.route("x") == "billing"


@pytest.mark.parametrize(
    ("attribute", "argument", "expects_record"),
    [(False, None, False), (True, None, True), (True, False, False), (False, True, True), (False, 1, True)],
)
async def test_analytics_argument_overrides_the_attribute(attribute, argument, expects_record):
    router = ScriptedRouter("billing", output_analytics=attribute)
    answer = await router.route("x", output_analytics=argument)
    assert isinstance(answer, RouterOutput) is expects_record


class Route(enum.StrEnum):
    BILLING = "billing"
    SALES = "sales"


@pytest.mark.parametrize(("answer", "route"), [(Route.BILLING, "billing"), (Route.SALES, "general")])
async def test_the_route_alone_is_the_output_records_route(answer, route):
    router = ScriptedRouter(answer)
    output = await router.route("x", output_analytics=True)
    answered = await router.route("x")
    assert answered == output.route == route
    assert type(answered) is type(output.route) is str


async def test_an_overridden_output_answers_without_analytics_too():
    class Rewritten(ScriptedRouter):
        async def _get_router_output(self, source, route_filter=None):
            return RouterOutput(route="support")

    assert await Rewritten("billing").route("x") == "support"


async def test_analytics_attribute_is_read_at_each_call():
    router = ScriptedRouter("billing")
    router.output_analytics = True
    assert isinstance(await router.route("x"), RouterOutput)


@pytest.mark.parametrize("rewritten_output", [False, True], ids=["own output", "overridden output"])
async def test_analytics_attribute_is_read_once_the_route_is_selected(rewritten_output):
    class Switching(ScriptedRouter):
        async def _select_route(self, source, route_filter=None):
            self.output_analytics = True
            return await super()._select_route(source, route_filter)

    if rewritten_output:
        async def _get_router_output(self, source, route_filter=None):
            return await BaseRouter._get_router_output(self, source, route_filter)

        Switching._get_router_output = _get_router_output
    answer = await Switching("billing").route("x")
    assert isinstance(answer, RouterOutput) and answer.route == "billing"


async def test_selector_errors_propagate_unchanged():
    class Failing(BaseRouter):
        async def _select_route(self, source, route_filter=None):
            raise LookupError("backend down")

    with pytest.raises(LookupError, match="backend down"):
        await Failing("general", VALID).run(source="x")
