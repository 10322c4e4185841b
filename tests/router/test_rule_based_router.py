"""Keyword routing: cleaning, splitting, windows, rulesets and route order."""

import gc

import pytest
from pydantic import ValidationError

from vorl_pipeline.exceptions import PipelineTypeError, PipelineValueError
from vorl_pipeline.router import RuleBasedRouter
from vorl_pipeline.router.rule_based_router import RouterRule, RouterRuleset, RouterSplitRule
from vorl_pipeline.router.schema import FallbackReason, RouterOutput


def one_rule_router(**rule):
    ruleset = RouterRuleset(rules=[RouterRule(**rule)])
    return RuleBasedRouter({"hit": ruleset}, default_route="miss", valid_routes={"hit", "miss"})


async def routes(source, **rule):
    return await one_rule_router(**rule).route(source)


def elements(source, **rule):
    """The cleaned elements a rule tests its keywords against."""
    rule = RouterRule(keywords=[], **rule)
    parts = RuleBasedRouter._apply_split_rules(source, rule.split_rule)
    return [RuleBasedRouter._process_input(part.strip(), rule) for part in parts if part.strip()]


async def test_refund_example_answers_the_route_and_the_record():
    router = RuleBasedRouter(
        {
            "refund": RouterRuleset(rules=[RouterRule(keywords=["refund"], case_sensitive=False)]),
            "shipping": RouterRuleset(rules=[RouterRule(keywords=["ship", "deliver"])]),
        },
        default_route="general",
        valid_routes={"refund", "shipping", "general"},
    )
    assert await router.run(source="Refund my order") == "refund"
    assert await router.route("when will you deliver?", output_analytics=True) == RouterOutput(route="shipping")
    assert await router.route("hello", output_analytics=True) == RouterOutput(route="general")  # no fallback reason
    assert router.output_analytics is False


def test_construction_checks_routes_and_leaves_the_callers_rules_alone():
    keywords = ["Refund", "CHARGEBACK"]
    insensitive = RouterRule(keywords=keywords, case_sensitive=False)
    sensitive = RouterRule(keywords=["Order"])
    ruleset = RouterRuleset(rules=[insensitive, sensitive])
    callers = {"billing": ruleset}
    router = RuleBasedRouter(callers, "general", {"billing", "general"})
    assert router.ruleset_map is callers and callers["billing"] is ruleset
    assert ruleset.rules[0] is insensitive and ruleset.rules[1] is sensitive
    assert insensitive.keywords == keywords == ["Refund", "CHARGEBACK"]
    assert RuleBasedRouter._preprocess_ruleset_map(callers) is callers

    with pytest.raises(PipelineValueError, match=r"Invalid routes found in ruleset_map: \{'sales'\}\. Use only routes"):
        RuleBasedRouter({"sales": ruleset}, "general", {"billing", "general"})
    with pytest.raises(PipelineValueError, match="default route 'other'"):
        RuleBasedRouter(callers, "other", {"billing", "general"})
    assert insensitive.keywords == ["Refund", "CHARGEBACK"]


def replace_rules(ruleset):
    ruleset.rules = [RouterRule(keywords=["invoice"])]


def assign_keywords(ruleset):
    ruleset.rules[0].keywords = ["invoice"]


def extend_keywords(ruleset):
    ruleset.rules[0].keywords.append("invoice")


def forbid_substrings(ruleset):
    ruleset.rules[0].allow_substring = False


def append_rule_matching_any(ruleset):
    ruleset.rules.append(RouterRule(keywords=["invoice"]))
    ruleset.match_all = False


def require_both_rules(ruleset):
    ruleset.rules.append(RouterRule(keywords=["please"]))


def turn_case_insensitive(ruleset):
    ruleset.rules[0].case_sensitive = False


@pytest.mark.parametrize(
    ("change", "keyword", "routes_after"),
    [
        (replace_rules, "refund", {"refund please": "general", "invoice please": "billing"}),
        (assign_keywords, "refund", {"refund please": "general", "invoice please": "billing"}),
        (extend_keywords, "refund", {"refund please": "billing", "invoice please": "billing"}),
        (forbid_substrings, "refund", {"refunds": "general", "refund": "billing"}),
        (append_rule_matching_any, "refund",
         {"refund please": "billing", "invoice please": "billing", "hi": "general"}),
        (require_both_rules, "refund", {"refund please": "billing", "refund now": "general"}),
        (turn_case_insensitive, "Refund", {"REFUND please": "billing", "refund please": "billing"}),
    ],
)
async def test_the_callers_later_changes_count_at_the_next_call(change, keyword, routes_after):
    ruleset = RouterRuleset(rules=[RouterRule(keywords=[keyword])])
    router = RuleBasedRouter({"billing": ruleset}, "general", {"billing", "general"})
    assert await router.route(f"{keyword} please") == "billing"
    change(ruleset)
    assert {source: await router.route(source) for source in routes_after} == routes_after


@pytest.mark.runs_long
async def test_rules_replaced_again_and_again_are_each_followed():
    ruleset = RouterRuleset(rules=[RouterRule(keywords=["k0"])])
    router = RuleBasedRouter({"hit": ruleset}, "miss", {"hit", "miss"})
    for round_ in range(1, 30):
        ruleset.rules = [RouterRule(keywords=[f"k{round_}"])]
        gc.collect()  # new rule objects may take the addresses of the dropped ones
        assert (await router.route(f"k{round_}"), await router.route(f"k{round_ - 1}")) == ("hit", "miss")
        router.ruleset_map["hit"] = RouterRuleset(rules=[RouterRule(keywords=[f"q{round_}"])])
        assert await router.route(f"q{round_}") == "hit"
        ruleset = router.ruleset_map["hit"]


@pytest.mark.parametrize("ruleset_map", [[("billing", None)], {"billing": {"rules": []}}])
def test_construction_refuses_what_is_not_a_ruleset_map(ruleset_map):
    with pytest.raises(PipelineTypeError, match="RouterRuleset"):
        RuleBasedRouter(ruleset_map, "general", {"billing", "general"})


def test_records_validate_and_default():
    split = RouterSplitRule()
    assert (split.splitter, split.beg_index, split.end_index) == ([" "], None, None)
    assert RouterSplitRule().splitter is not split.splitter
    rule = RouterRule(keywords=["a"])
    assert (rule.allow_substring, rule.case_sensitive, rule.alphanumeric_only, rule.split_rule) == (True, True, True, None)
    assert RouterRuleset(rules=[]).match_all is True
    for build in (lambda: RouterRule(), lambda: RouterRuleset(), lambda: RouterRule(keywords="a")):
        with pytest.raises(ValidationError):
            build()


@pytest.mark.parametrize(
    ("source", "rule", "expected"),
    [
        ("Hello, World!", {"keywords": ["World"]}, "hit"),
        ("Hello, World!", {"keywords": ["world"]}, "miss"),
        ("Hello, World!", {"keywords": ["world"], "case_sensitive": False}, "hit"),
        ("Hello, World!", {"keywords": ["WORLD"], "case_sensitive": False}, "hit"),  # keywords lower-cased too
        ("! hello", {"keywords": ["hello"], "allow_substring": False}, "miss"),  # blank survives the filter
        ("hello!", {"keywords": ["hello"], "allow_substring": False}, "hit"),
        ("snake_case", {"keywords": ["snake_case"]}, "miss"),
        ("snake_case", {"keywords": ["snakecase"]}, "hit"),
        ("c++ rocks", {"keywords": ["c++"]}, "miss"),
        ("c++ rocks", {"keywords": ["c++"], "alphanumeric_only": False}, "hit"),
        ("!!!", {"keywords": ["x"]}, "miss"),
        ("!!!", {"keywords": [""]}, "hit"),
        ("anything", {"keywords": [""]}, "hit"),
        ("   ", {"keywords": [""]}, "miss"),  # no element at all
        ("", {"keywords": [""]}, "miss"),
        ("anything", {"keywords": []}, "miss"),
        ("Straße", {"keywords": ["strasse"], "case_sensitive": False}, "miss"),  # lower-casing, not case folding
        ("Straße", {"keywords": ["straße"], "case_sensitive": False}, "hit"),
        ("Café", {"keywords": ["café"], "case_sensitive": False}, "hit"),
        ("Cafe\u0301", {"keywords": ["Cafe"], "allow_substring": False}, "hit"),  # combining mark removed
        ("ΟΔΟΣ", {"keywords": ["οδος"], "case_sensitive": False, "allow_substring": False}, "hit"),  # final sigma
        ("数字 ٣", {"keywords": ["数字 ٣"], "allow_substring": False}, "hit"),  # letters and numerals of any script
    ],
)
async def test_cleaning_and_keyword_matching(source, rule, expected):
    assert await routes(source, **rule) == expected


def split(*splitters, beg=None, end=None):
    return RouterSplitRule(splitter=list(splitters), beg_index=beg, end_index=end)


@pytest.mark.parametrize(
    ("beg", "end", "kept"),
    [
        (1, 2, ["b", "c"]),
        (1, 0, ["b", "c", "d", "e"]),
        (0, 0, ["a", "b", "c", "d", "e"]),
        (None, None, ["a", "b", "c", "d", "e"]),
        (None, -2, ["a", "b", "c", "d"]),
        (None, -1, ["a", "b", "c", "d", "e"]),  # the last position is inclusive: -1 is the last piece
        (-2, None, ["d", "e"]),
        (-2, -1, ["d", "e"]),
        (3, 1, []),
        (None, -6, []),
        (None, -10**30, []),
        (10**30, None, []),
        (2, 99, ["c", "d", "e"]),
    ],
)
def test_split_windows(beg, end, kept):
    assert RuleBasedRouter._apply_split_rules("a b c d e", [split(" ", beg=beg, end=end)]) == kept


@pytest.mark.parametrize(
    ("source", "rules", "parts"),
    [
        ("xaby", [split("a", "ab")], ["x", "by"]),
        ("xaby", [split("ab", "a")], ["x", "y"]),
        ("a.b|c", [split(".", "|")], ["a", "b", "c"]),
        ("a  b\tc", [RouterSplitRule()], ["a", "b\tc"]),
        ("abc", [split("")], ["a", "b", "c"]),
        ("a b", [split(beg=1, end=1)], ["a b"]),  # an empty splitter is skipped, window included
        ("  padded  ", [], ["  padded  "]),
        ("  padded  ", None, ["  padded  "]),
        ("x:1,2;y:3,4", [split(";"), split(":", beg=1)], ["1,2", "3,4"]),
        ("x:1,2;y:3,4", [split(";"), split(":", beg=0, end=0)], ["x", "1,2", "y", "3,4"]),
    ],
)
def test_split_rules(source, rules, parts):
    assert RuleBasedRouter._apply_split_rules(source, rules) == parts


def test_elements_after_splitting_and_cleaning():
    assert elements("x:1,2;y:3,4", split_rule=[split(";"), split(":", beg=1)]) == ["12", "34"]
    assert elements("x:1,2;y:3,4", split_rule=[split(";"), split(":", beg=0, end=0)]) == ["x", "12", "y", "34"]


async def test_split_rules_choose_what_the_keywords_see():
    rule = {"keywords": ["refund"], "allow_substring": False, "split_rule": [split(" ", beg=-1)]}
    assert await routes("please refund", **rule) == "hit"
    assert await routes("refund please", **rule) == "miss"


@pytest.mark.parametrize(
    ("source", "match_all", "expected"),
    [("refund please", False, "hit"), ("refund please", True, "miss"), ("refund my order", True, "hit"), ("refund my order", False, "hit"), ("hello", False, "miss")],
)
async def test_rulesets_match_all_or_any(source, match_all, expected):
    ruleset = RouterRuleset(rules=[RouterRule(keywords=["refund"]), RouterRule(keywords=["order"])], match_all=match_all)
    router = RuleBasedRouter({"hit": ruleset}, "miss", {"hit", "miss"})
    assert await router.route(source) == expected


@pytest.mark.parametrize("match_all", [True, False])
async def test_empty_ruleset_never_matches(match_all):
    router = RuleBasedRouter({"hit": RouterRuleset(rules=[], match_all=match_all)}, "miss", {"hit", "miss"})
    assert await router.route("anything") == "miss"


@pytest.fixture
def overlapping():
    both = RouterRuleset(rules=[RouterRule(keywords=["billing", "support"])])
    return RuleBasedRouter({"billing": both, "support": both}, "general", {"billing", "support", "general"})


@pytest.mark.parametrize(
    ("route_filter", "expected"),
    [(None, "billing"), (set(), "billing"), ({"support", "general"}, "support"), ({"general"}, "general")],
)
async def test_first_matching_route_the_filter_allows(overlapping, route_filter, expected):
    assert await overlapping.run(source="billing support", route_filter=route_filter) == expected


@pytest.mark.parametrize("source", [b"bytes", ("a tuple",)])
async def test_non_string_sources_are_refused(source):
    with pytest.raises(PipelineValueError, match="Non-string input is not currently supported"):
        await one_rule_router(keywords=["a"]).run(source=source)


async def test_subclass_hooks_are_called_through_the_router():
    class Always(RuleBasedRouter):
        @staticmethod
        def _match_ruleset(source, ruleset):
            return True

    router = Always({"hit": RouterRuleset(rules=[])}, "miss", {"hit", "miss"})
    assert await router.route("x") == "hit"


@pytest.mark.parametrize(
    "step, replacement",
    [
        ("_match_rule", lambda source, rule: True),
        ("_match_keywords", lambda element, rule: True),
        ("_process_input", lambda source, rule: "refund"),
        ("_apply_split_rules", lambda source, split_rules: ["refund"]),
    ],
)
async def test_a_rule_step_replaced_on_the_class_is_the_one_routing_runs(monkeypatch, step, replacement):
    monkeypatch.setattr(RuleBasedRouter, step, staticmethod(replacement))
    assert await routes("hello", keywords=["refund"]) == "hit"
    monkeypatch.undo()
    assert await routes("hello", keywords=["refund"]) == "miss"


async def test_route_added_after_construction_is_not_trusted():
    router = one_rule_router(keywords=["a"])
    router.ruleset_map = {"rogue": RouterRuleset(rules=[RouterRule(keywords=["a"])])}
    output = await router.route("a", output_analytics=True)
    assert output == RouterOutput(route="miss", fallback_reason=FallbackReason.UNKNOWN_ROUTE)
