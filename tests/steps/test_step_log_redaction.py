"""The warnings and debug lines of steps show outside text (a caught error, a failing condition, a route a
condition answered, state values) with its secrets masked, wherever the step stands; state data keeps them."""

import logging
from typing import Any

import pytest

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import copy, guard, if_else, subgraph, switch, transform, try_catch

from support.reducer_trails import reducer_state_types, say

KEY = "sk-proj-Q7xLm2Vb9Rt4Kp8Zw3YnA1cD5eF"
URL = "postgresql://admin:hunter2pass@db.internal.example:5432/app"
SECRETS = ("Q7xLm2Vb9Rt4", "hunter2pass")


# beside the trail, the keys the steps read and write
STATE_TYPES = reducer_state_types(q=Any, out=Any, err=Any)


def refuse(data):
    raise PipelineValueError(f"bad value {data['q']} for {URL}")


def unreachable(state):
    raise ConnectionError(f"could not connect to {URL}")


CONDITION_FAILED = (
    "Error during condition evaluation for step '{}': could not connect to "
    "postgresql://***@db.internal.example:5432/app. Returning '__default__' as logical route."
)

# (the steps, the warning they log)
CASES = {
    "caught": (
        lambda: try_catch(transform(refuse, ["q"], output_state="out", name="refuse"), copy("q", "out", name="cp"),
                          caught_exception_state="err", name="tc"),
        "Exception caught in TryCatchStep 'tc': PipelineValueError(bad value sk-*** for "
        "postgresql://***@db.internal.example:5432/app). Executing fallback branch.",
    ),
    "if_else": (
        lambda: if_else(unreachable, copy("q", "out", name="a"), copy("q", "out", name="b"), name="ie"),
        CONDITION_FAILED.format("ie"),
    ),
    "guard": (lambda: guard(unreachable, copy("q", "out", name="a"), name="g"), CONDITION_FAILED.format("g")),
    "switch": (
        lambda: switch(lambda state: state["q"], {"a": copy("q", "out", name="a")}, default=say("d"), name="sw"),
        "Condition aggregator returned logical route 'sk-***' which is not a valid branch key in step 'sw'. "
        "Returning '__default__'.",
    ),
}


def top(step, state_type):
    return [step]


def branch(step, state_type):
    return [if_else(lambda state: True, [say("p_first"), step], say("p_no"), name="p")]


def try_body(step, state_type):
    return [try_catch([step], say("p_caught"), name="p")]


def nested(step, state_type):
    return [subgraph(Pipeline([say("p_in"), step], state_type=state_type), name="p")]


POSITIONS = [top, branch, try_body, nested]


def own_records(caplog):
    """The records of the package's loggers (a step logs under its name), not of the libraries beneath."""
    return [r for r in caplog.records if not r.name.startswith(("aiosqlite", "langgraph", "asyncio"))]


@pytest.mark.parametrize("position", POSITIONS, ids=lambda position: position.__name__)
@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_warnings_and_debug_lines_mask_outside_secrets(case, position, reducer, saver, caplog):
    make, warning = CASES[case]
    state_type = STATE_TYPES[reducer]
    pipeline = Pipeline([say("before"), *position(make(), state_type), say("after")], state_type=state_type,
                        checkpointer=saver)
    caplog.set_level(logging.DEBUG)
    result = await pipeline.invoke({"trail": [], "q": KEY}, thread_id="t")

    records = own_records(caplog)
    assert [r.getMessage() for r in records if r.levelno == logging.WARNING] == [warning]
    entries = [r.getMessage() for r in records if "|ENTRY| Input: " in r.getMessage()]
    assert entries and all("q=str(len=35, preview='sk-***')" in line for line in entries)
    for record in records:
        rendered = logging.Formatter().format(record)
        assert not any(secret in rendered for secret in SECRETS), rendered
    # the values in the state and the caught error's text under its key stay as they are
    assert result["q"] == KEY
    if case == "caught":
        assert result["err"] == f"bad value {KEY} for {URL}"


@pytest.mark.parametrize(
    ("value", "preview"),
    [
        (URL, "str(len=59, preview='postgresql://***@db.internal.example:5432/app')"),
        # the user info runs past the preview's cut: masked before the cut, the length is the value's own
        ("https://admin:hunter2pass" + "Z" * 40 + "@db.example/x", "str(len=78, preview='https://***@db.example/x')"),
        ("plain words", "str(len=11, preview='plain words')"),
    ],
)
def test_string_preview_masks_before_it_cuts(value, preview):
    assert say("s")._describe_log_value(value) == preview


# with keys named like secrets beside the trail
SECRET_KEYED_STATE_TYPES = reducer_state_types(password=Any, openai_api_key=Any, max_tokens=Any, out=Any)


@pytest.mark.parametrize("position", POSITIONS, ids=lambda position: position.__name__)
@pytest.mark.parametrize("reducer", list(SECRET_KEYED_STATE_TYPES))
async def test_debug_previews_mask_values_under_secret_named_keys(position, reducer, saver, caplog):
    state_type = SECRET_KEYED_STATE_TYPES[reducer]
    step = transform(lambda data: len(data["password"]), ["password", "openai_api_key"], output_state="out", name="t")
    pipeline = Pipeline([say("before"), *position(step, state_type), say("after")], state_type=state_type,
                        checkpointer=saver)
    caplog.set_level(logging.DEBUG)
    state = {"trail": [], "password": "hunter2pass", "openai_api_key": "k-live-3f9a0c2e", "max_tokens": 4096}
    result = await pipeline.invoke(state, thread_id="t")

    entries = [r.getMessage() for r in own_records(caplog) if "|step: t|ENTRY| Input: " in r.getMessage()]
    assert entries
    for line in entries:
        assert "password=str(len=11, preview='***')" in line and "openai_api_key=str(len=15, preview='***')" in line
        assert "max_tokens=int(value=4096)" in line
    for record in own_records(caplog):
        rendered = logging.Formatter().format(record)
        assert "hunter2pass" not in rendered and "3f9a0c2e" not in rendered, rendered
    assert result["password"] == "hunter2pass" and result["out"] == 11


@pytest.mark.parametrize(
    ("value", "summary"),
    [
        # secret-named keys, by the rule the text redaction masks `name=value` by
        ({"dbPassword": "pa55word"}, "{dbPassword=str(len=8, preview='***')}"),
        ({"AZURE_SEARCH_API_KEY": 1234567}, "{AZURE_SEARCH_API_KEY=int(value=***)}"),
        ({"refresh-token": ["t1"]}, "{refresh-token=list(len=1)}"),
        # other keys keep the preview and its cut
        ({"max_tokens": 4096, "tokenizer": "bpe"}, "{max_tokens=int(value=4096), tokenizer=str(len=3, preview='bpe')}"),
        ({"note": "x" * 60}, "{note=str(len=60, preview='" + "x" * 48 + "...')}"),
    ],
)
def test_summaries_mask_only_values_under_secret_named_keys(value, summary):
    assert say("s")._summarize_log_value(value) == summary
