"""A step's node: its span, its entry and exit debug lines, and the bounded summaries they carry."""

import asyncio
import logging

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.errors import GraphInterrupt
from langgraph.graph import END, START, StateGraph
from langgraph.types import Command, interrupt
from opentelemetry.trace import NonRecordingSpan, get_current_span, SpanContext, StatusCode, TraceFlags, use_span
from pydantic import BaseModel

from vorl_pipeline.steps.step_error_handler import KeepStepErrorHandler

from step_fixtures import AddOne, Failing, State, run_steps

RAG_STATE = {"user_query": "What is RAG?", "chunks": [1, 2, 3], "top_k": 5, "debug": True, "response": None}
RAG_SUMMARY = (
    "{user_query=str(len=12, preview='What is RAG?'), chunks=list(len=3), top_k=int(value=5), "
    "debug=bool(value=True), response=NoneType}"
)
T1 = {"configurable": {"thread_id": "t1"}}


class Echo(AddOne):
    """Returns the update it was built with."""

    def __init__(self, name, update=None, **kwargs):
        super().__init__(name, **kwargs)
        self.update = update

    async def execute(self, state, runtime, config=None):
        return self.update


def debug_lines(caplog, name):
    return [r.getMessage() for r in caplog.records if r.name == name and "marked as excluded" not in r.getMessage()]


@pytest.fixture
def step_debug(caplog):
    def enable(name):
        caplog.set_level(logging.DEBUG, logger=name)
        return lambda: debug_lines(caplog, name)

    return enable


async def test_one_span_per_node_with_attributes_and_events_in_order(spans):
    await run_steps(AddOne("first"), Echo("second", {"text": "x"}), state={"count": 0, "text": ""}, config=T1)
    first, second = spans.get_finished_spans()
    assert (first.name, second.name) == ("pipeline.step.first", "pipeline.step.second")
    assert dict(second.attributes) == {
        "vorl.step.name": "second",
        "vorl.step.type": "Echo",
        "vorl.step.has_cache": False,
        "vorl.step.error_handler_type": "RaiseStepErrorHandler",
        "vorl.step.has_retry_policy": False,
        "vorl.thread_id": "t1",
        "vorl.input_state_keys": "count,text",
        "vorl.output_state_keys": "text",
    }
    assert list(second.attributes)[:7] == [
        "vorl.step.name", "vorl.step.type", "vorl.step.has_cache", "vorl.step.error_handler_type",
        "vorl.step.has_retry_policy", "vorl.thread_id", "vorl.input_state_keys",
    ]
    assert [(e.name, dict(e.attributes)) for e in second.events] == [
        ("vorl.step.entry", {"state_summary": "{'count': 'int', 'text': 'str'}"}),
        ("vorl.step.exit", {"status": "success_with_update"}),
    ]
    assert second.status.status_code is StatusCode.OK


@pytest.mark.parametrize(
    ("error", "category"),
    [(ValueError("bad"), "generic"), (asyncio.CancelledError("stop"), "cancelled")],
    ids=["generic", "cancelled"],
)
async def test_failure_is_recorded_on_the_span(spans, error, category):
    step = Failing("broken", lambda: error, error_handler=KeepStepErrorHandler())
    if category == "cancelled":
        with pytest.raises(asyncio.CancelledError):
            await step.invoke({}, None)
    else:
        assert await step.invoke({}, None) is None
    [span] = spans.get_finished_spans()
    event = next(e for e in span.events if e.name == "vorl.step.error")
    assert (event.attributes["error_type"], event.attributes["category"]) == (type(error).__name__, category)
    assert event.attributes["error_message"] == str(error)
    assert span.status.status_code is StatusCode.ERROR


@pytest.mark.parametrize(
    ("config", "thread_part", "attribute"),
    [
        (None, "|thread: N/A|", "unknown"),
        ({}, "|thread: N/A|", "unknown"),
        ({"tags": []}, "|thread: N/A|", "unknown"),
        ({"configurable": {}}, "|thread: N/A|", "unknown"),
        ({"configurable": {"thread_id": ""}}, "|thread: N/A|", "unknown"),
        (T1, "|thread: t1|", "t1"),
        ({"configurable": {"thread_id": 7}}, "|thread: 7|", "7"),
    ],
)
async def test_thread_id_from_the_run_configuration(spans, step_debug, config, thread_part, attribute):
    lines = step_debug("retrieve")
    await Echo("retrieve").invoke(RAG_STATE, None, config)
    assert lines() == [f"{thread_part}|step: retrieve|ENTRY| Input: {RAG_SUMMARY}", f"{thread_part}|step: retrieve|EXIT|"]
    assert spans.get_finished_spans()[0].attributes["vorl.thread_id"] == attribute


@pytest.mark.parametrize(
    ("step", "exit_suffix"),
    [
        (Echo("retrieve", {"response": "RAG is...", "top_k": 3}),
         " Output: {response=str(len=9, preview='RAG is...'), top_k=int(value=3)}"),
        (Echo("retrieve", None), ""),
        (Failing("retrieve", lambda: ValueError("bad"), error_handler=KeepStepErrorHandler()),
         " Error occurred during execution"),
    ],
    ids=["update", "no-update", "handled-error"],
)
async def test_entry_and_exit_lines(step_debug, step, exit_suffix):
    lines = step_debug("retrieve")
    await step.invoke(RAG_STATE, None, T1)
    assert lines() == [
        f"|thread: t1||step: retrieve|ENTRY| Input: {RAG_SUMMARY}",
        f"|thread: t1||step: retrieve|EXIT|{exit_suffix}",
    ]


async def test_exit_line_follows_a_raised_failure(step_debug):
    lines = step_debug("broken")
    with pytest.raises(Exception):
        await Failing("broken", lambda: ValueError("bad")).invoke({}, None)
    assert lines() == ["|thread: N/A||step: broken|ENTRY| Input: {}", "|thread: N/A||step: broken|EXIT| Error occurred during execution"]


async def test_debug_lines_use_the_steps_own_summary(step_debug):
    class Labelled(Echo):
        def _summarize_log_value(self, value):
            return f"<{','.join(sorted(value))}>"

    lines = step_debug("labelled")
    await Labelled("labelled", {"text": "x"}).invoke({"a": 1, "b": 2}, None)
    assert lines() == [
        "|thread: N/A||step: labelled|ENTRY| Input: <a,b>",
        "|thread: N/A||step: labelled|EXIT| Output: <text>",
    ]


async def test_a_failing_exit_summary_is_the_outcome_and_the_span_still_ends(spans, step_debug):
    class BrokenSummary(Echo):
        def _summarize_log_value(self, value):
            if "text" in value:
                raise KeyError("summary")
            return "state"

    step_debug("broken")
    with pytest.raises(KeyError, match="summary"):
        await BrokenSummary("broken", {"text": "x"}).invoke({}, None)
    [span] = spans.get_finished_spans()
    assert span.name == "pipeline.step.broken"
    assert not get_current_span().get_span_context().is_valid


async def test_no_debug_text_is_built_when_debug_is_off(caplog):
    caplog.set_level(logging.INFO, logger="quiet")

    class Watched(Echo):
        def _summarize_log_value(self, value):
            raise AssertionError("summary built with debug off")

    assert await Watched("quiet", {"text": "x"}).invoke(RAG_STATE, None, T1) == {"text": "x"}
    assert debug_lines(caplog, "quiet") == []


async def test_interrupt_passes_through_untouched(spans, caplog):
    class Asking(AddOne):
        async def execute(self, state, runtime, config=None):
            return {"text": interrupt("question?")}

    graph = StateGraph(State)
    Asking("ask", error_handler=KeepStepErrorHandler()).add_to_graph(graph, [START])
    graph.add_edge("ask", END)
    app = graph.compile(checkpointer=InMemorySaver())
    result = await app.ainvoke({"count": 0}, T1)
    assert result["__interrupt__"][0].value == "question?"
    assert not [r for r in caplog.records if "Step error occurred" in r.getMessage()]
    [span] = spans.get_finished_spans()
    assert span.status.status_code is not StatusCode.ERROR
    assert "vorl.step.error" not in [e.name for e in span.events]
    assert await app.ainvoke(Command(resume="answer"), T1) == {"count": 0, "text": "answer"}


async def test_direct_graph_interrupt_is_not_handled():
    step = Failing("ask", lambda: GraphInterrupt(()), error_handler=KeepStepErrorHandler())
    with pytest.raises(GraphInterrupt):
        await step.invoke({}, None)


async def test_non_recording_span_gets_no_attributes(spans):
    class Watched(Echo):
        def _get_state_keys(self, state):
            raise AssertionError("state keys computed for a non-recording span")

    unsampled = SpanContext(trace_id=1, span_id=1, is_remote=False, trace_flags=TraceFlags(0))
    with use_span(NonRecordingSpan(unsampled)):
        assert await Watched("quiet", {"text": "x"}).invoke({"count": 1}, None) == {"text": "x"}
    assert spans.get_finished_spans() == ()


class Query(BaseModel):
    user_query: str = "What is RAG?"
    chunks: list = [1, 2, 3]
    top_k: int = 5
    debug: bool = True
    response: None = None


class BadLen(list):
    def __len__(self):
        raise RuntimeError("no length")


class Named:
    pass


STEP = Echo("summaries")


@pytest.mark.parametrize(
    ("value", "description"),
    [
        ("a" * 48, f"str(len=48, preview='{'a' * 48}')"),
        ("a" * 49, f"str(len=49, preview='{'a' * 48}...')"),
        ("it's", 'str(len=4, preview="it\'s")'),
        ("a\nb\t'\"", "str(len=6, preview='a\\nb\\t\\'\"')"),
        ("é\x00", "str(len=2, preview='é\\x00')"),
        (True, "bool(value=True)"),
        (0.5, "float(value=0.5)"),
        (1e-05, "float(value=1e-05)"),
        (1e16, "float(value=1e+16)"),
        (2.0, "float(value=2.0)"),
        (float("nan"), "float(value=nan)"),
        (1 + 2j, "complex(value=(1+2j))"),
        (2j, "complex(value=2j)"),
        (-7, "int(value=-7)"),
        (b"0123456789", "bytes(len=10)"),
        ({"a": {"b": 1}}, "dict(len=1)"),
        (frozenset({1, 2}), "frozenset(len=2)"),
        (None, "NoneType"),
        (Command(goto="x"), "Command"),
        (Named(), "Named"),
        pytest.param(10**5000, "int(value=<unavailable>)", id="int-past-digit-limit"),
        (BadLen(), "BadLen(len=<unavailable>)"),
    ],
)
def test_describe_log_value(value, description):
    assert STEP._describe_log_value(value) == description


@pytest.mark.parametrize(
    ("mapping", "summary"),
    [
        ({}, "{}"),
        ({f"k{i:02}": i for i in range(20)}, "{" + ", ".join(f"k{i:02}=int(value={i})" for i in range(20)) + "}"),
        ({f"k{i:02}": i for i in range(21)}, "{" + ", ".join(f"k{i:02}=int(value={i})" for i in range(20)) + ", ...(+1 keys)}"),
        ({f"k{i:02}": i for i in range(25)}, "{" + ", ".join(f"k{i:02}=int(value={i})" for i in range(20)) + ", ...(+5 keys)}"),
        ({"x" * 60: 1, 7: "a"}, "{" + "x" * 48 + "=int(value=1), int=str(len=1, preview='a')}"),
    ],
    ids=["empty", "twenty", "twenty-one", "twenty-five", "keys"],
)
def test_summarize_log_mapping(mapping, summary):
    assert STEP._summarize_log_mapping(mapping) == summary
    assert STEP._summarize_log_value(mapping) == summary


def test_summary_is_cut_at_512_characters():
    exact = {"k": "x" * 48}
    base = STEP._summarize_log_value(exact)

    class Long(Echo):
        def _summarize_log_mapping(self, value):
            return "s" * value["n"]

    long = Long("long")
    assert long._summarize_log_value({"n": 512}) == "s" * 512
    assert long._summarize_log_value({"n": 513}) == "s" * 509 + "..."
    assert base == "{k=str(len=48, preview='" + "x" * 48 + "')}"


def test_model_state_reads_like_its_mapping():
    assert STEP._summarize_log_value(Query()) == RAG_SUMMARY
    assert STEP._get_state_keys(Query()) == STEP._get_state_keys(RAG_STATE)


@pytest.mark.parametrize(
    ("state", "keys", "types"),
    [
        ({"b": 1, "a": "x", "C": None}, "C,a,b", {"b": "int", "a": "str", "C": "NoneType"}),
        (RAG_STATE, "chunks,debug,response,top_k,user_query", None),
        ({}, "", {}),
        (None, "<unavailable>", {}),
        (Command(goto="x"), "<unavailable>", {}),
        ({2: 1, "a": 2, 1: 3}, "1,2,a", {2: "int", "a": "int", 1: "int"}),
    ],
    ids=["code-point-order", "rag", "empty", "none", "command", "mixed-keys"],
)
def test_get_state_keys(state, keys, types):
    got_keys, got_types = STEP._get_state_keys(state)
    assert got_keys == keys
    if types is not None:
        assert got_types == types and list(got_types) == list(types)


async def test_unsummarizable_states_never_change_the_outcome(step_debug, spans):
    lines = step_debug("odd")
    step = Echo("odd", {"text": "done"})
    for state in (None, Command(goto="x"), {1: BadLen(), "a": 10**5000}):
        assert await step.invoke(state, None) == {"text": "done"}
    assert len(lines()) == 6 and len(spans.get_finished_spans()) == 3
