"""A run in which the pipeline's fallback stood in for a failed node goes on after its superstep was cut short: the
fallback asked a question, a sibling branch asked one, or the invocation was cancelled. A failure the fallback
does not catch, or one beside a question with no fallback, stays a failure when the thread is resumed, and the
steps before it do not run again. The trail is a reducer key."""

import asyncio

import pytest
from langgraph.graph import END, START, StateGraph
from langgraph.types import Command
from langgraph.types import interrupt as ask_user

from vorl_pipeline.exceptions import PipelineRuntimeError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import if_else, interrupt, no_op, parallel, subgraph, transform, try_catch

from support.reducer_trails import AddedState, names, say, state_type  # noqa: F401 (state_type is a fixture)


async def fail_with_value_error(data):
    raise ValueError("boom")


async def fail_with_key_error(data):
    raise KeyError("k")


def failing(name="boom", raising=fail_with_value_error):
    return transform(raising, output_state="out", name=name)


def counted(raising, ran):
    """`raising` as the failing step's operation, noting each of its runs in `ran` as "boom"."""
    async def run(data):
        ran.append("boom")
        return await raising(data)

    return run


def trail_step(name, ran):
    """Writes `name` to the trail, noting each run in `ran`."""
    return transform(lambda data: ran.append(name) or [name], output_state="trail", name=name)


def asking(name="ask"):
    return interrupt("q?", resume_value_map="answer", name=name)


def asking_transform():
    return transform(lambda data: ask_user("q?"), output_state="answer", name="ask")


def pipeline(steps, state_type, saver, **settings):
    return Pipeline(steps, state_type=state_type, checkpointer=saver, **settings)


# Each place: the pipeline (made for the state type and saver), and the trail and answer the resumed run ends with.
PLACES = {
    "fallback list asks": (
        lambda s, sv: pipeline([say("o"), failing(), say("z")], s, sv, fallback=[say("fb"), asking()]),
        ["o", "fb", "z"],
    ),
    "fallback step asks": (
        lambda s, sv: pipeline([say("o"), failing(), say("z")], s, sv, fallback=asking()),
        ["o", "z"],
    ),
    "fallback transform calls interrupt": (
        lambda s, sv: pipeline([say("o"), failing(), say("z")], s, sv, fallback=asking_transform()),
        ["o", "z"],
    ),
    "sibling in an expanded parallel asks": (
        lambda s, sv: pipeline(
            [say("o"), parallel([[failing()], [asking()]], squash=False, name="ep"), say("z")], s, sv, fallback=say("fb")
        ),
        ["o", "fb", "z"],
    ),
    "nested pipeline's own fallback asks": (
        lambda s, sv: pipeline(
            [
                say("o"),
                subgraph(Pipeline([failing()], state_type=s, fallback=[say("fb"), asking()], name="inner")),
                say("z"),
            ],
            s,
            sv,
        ),
        ["o", "fb", "z"],
    ),
}


@pytest.mark.parametrize("place", PLACES)
async def test_resume_after_the_fallback_stood_in_goes_on(place, state_type, saver):
    build, trail = PLACES[place]
    app = build(state_type, saver)
    first = await app.invoke({"trail": []}, thread_id="t")
    assert [i.value for i in first["__interrupt__"]] == ["q?"]
    resumed = await app.resume("t", "A")
    assert "__interrupt__" not in resumed
    assert (names(resumed["trail"]), resumed["answer"]) == (trail, "A")


def asking_twice():
    return transform(lambda data: [ask_user("q1"), ask_user("q2")], output_state="answer", name="ask twice")


async def answers_of_a_plain_graph(saver, answers):
    """What one node of a plain graph asking the same two questions ends with, and the questions asked."""
    graph = StateGraph(AddedState)
    graph.add_node("ask twice", lambda state: {"answer": [ask_user("q1"), ask_user("q2")]})
    graph.add_edge(START, "ask twice")
    graph.add_edge("ask twice", END)
    app = graph.compile(checkpointer=saver)
    config = {"configurable": {"thread_id": "plain"}}
    result = await app.ainvoke({"trail": []}, config)
    questions = []
    for answer in answers:
        questions.append(result["__interrupt__"][0].value)
        result = await app.ainvoke(Command(resume=answer), config)
    return questions, result["answer"]


def asking_twice_inside(s, saver, ran):
    failed = failing(raising=counted(fail_with_value_error, ran))
    return subgraph(Pipeline([failed], state_type=s, fallback=asking_twice(), checkpointer=saver, name="inner"),
                    name="nest")


# The places the nested pipeline stands in, each a step list (for the state type) holding it once.
NESTED_PLACES = {
    "alone": lambda s, step: [step],
    "in a branch": lambda s, step: [if_else(lambda data: True, step, no_op(), name="choose")],
    "in a branch list": lambda s, step: [if_else(lambda data: True, [no_op(), step], no_op(), name="choose")],
    "in a try body": lambda s, step: [try_catch(step, name="guarded")],
    "in a squashed branch": lambda s, step: [parallel([step], squash=True, name="fan")],
    "nested twice": lambda s, step: [subgraph(Pipeline([step], state_type=s, name="middle"), name="mid")],
}

# The nested pipeline's saver: the one its parent lends it, or one of its own.
NESTED_SAVERS = {"lent saver": False, "saver of its own": True}


def nested_levels(build, places=NESTED_PLACES):
    """`build(s, sv, place, own, *more)` for each of the `places` and savers of a nested pipeline, by level name."""
    return {
        f"nested {where}, {kind}": lambda s, sv, *more, place=place, own=own: build(s, sv, place, own, *more)
        for where, place in places.items()
        for kind, own in NESTED_SAVERS.items()
    }


# A fallback asking two questions in turn: at the top level, and as a nested pipeline's own fallback, wherever the
# nested pipeline stands. Each level takes the state type, the saver and where the failing step notes its runs.
ASKS_TWICE = {
    "top level": lambda s, sv, ran: pipeline(
        [say("o"), failing(raising=counted(fail_with_value_error, ran)), say("z")], s, sv, fallback=asking_twice()
    ),
    **nested_levels(lambda s, sv, place, own, ran: pipeline(
        [say("o"), *place(s, asking_twice_inside(s, sv if own else None, ran)), say("z")], s, sv
    )),
}


@pytest.mark.parametrize("place", ASKS_TWICE)
async def test_each_question_of_the_fallback_gets_its_own_answer(place, state_type, saver):
    answers, ran = ["a1", "a2"], []
    app = ASKS_TWICE[place](state_type, saver, ran)
    result = await app.invoke({"trail": []}, thread_id="t")
    questions = []
    for answer in answers:
        questions.append([i.value for i in result["__interrupt__"]])
        result = await app.resume("t", answer)
    plain_questions, plain_answer = await answers_of_a_plain_graph(saver, answers)
    assert (questions, result["answer"]) == ([[q] for q in plain_questions], plain_answer)
    assert (names(result["trail"]), "__interrupt__" in result) == (["o", "z"], False)
    assert ran == ["boom"]  # on a resume only the fallback, which asked, runs again


async def test_continue_after_a_cancellation_while_a_sibling_ran(state_type, saver):
    slow = asyncio.Event()

    async def wait_once(data):
        if not slow.is_set():
            await asyncio.sleep(30)
        return ["slow"]

    app = pipeline(
        [say("o"), parallel([[failing()], [transform(wait_once, output_state="trail", name="slow")]], squash=False,
                            name="ep"), say("z")],
        state_type,
        saver,
        fallback=say("fb"),
    )
    running = asyncio.ensure_future(app.invoke({"trail": []}, thread_id="t"))
    for _ in range(500):  # until the fallback's update is saved beside the sibling still running
        await asyncio.sleep(0.01)
        saved = await saver.aget_tuple({"configurable": {"thread_id": "t"}})
        if saved and any("fb" in repr(write[2]) for write in saved.pending_writes or ()):
            break
    else:
        pytest.fail("the fallback's update was never saved")
    running.cancel()
    with pytest.raises(asyncio.CancelledError):
        await running
    slow.set()
    result = await app.invoke(None, thread_id="t")
    assert sorted(names(result["trail"])) == sorted(["o", "fb", "slow", "z"])


def cause_chain(error):
    while error is not None:
        yield error
        error = error.__cause__


def failing_at_first(name, error, attempts, failures=2):
    """A fallback that fails with `error` on its first `failures` runs, then writes "fb"."""
    async def run(data):
        attempts.append(1)
        if len(attempts) <= failures:
            raise error
        return ["fb"]

    return transform(run, output_state="trail", name=name)


# A fallback that fails: with its own error, and with the failed node's text (the failing step's own kind, name
# and inputs: "try once more").
FAILING_FALLBACKS = {
    "its own error": lambda attempts: failing_at_first("fb", RuntimeError("fallback broke"), attempts),
    "the node's error text": lambda attempts: failing_at_first("boom", ValueError("boom"), attempts),
}

# The pipeline of the failing step and its fallback: at the top level and nested (on the saver lent to it, and on
# one of its own).
FALLBACK_LEVELS = {
    "top level": lambda s, sv, fallback: pipeline([say("o"), failing(), say("z")], s, sv, fallback=fallback),
    "nested, lent saver": lambda s, sv, fallback: pipeline(
        [say("o"), subgraph(Pipeline([failing()], state_type=s, fallback=fallback, name="inner")), say("z")], s, sv
    ),
    "nested, saver of its own": lambda s, sv, fallback: pipeline(
        [say("o"), subgraph(Pipeline([failing()], state_type=s, fallback=fallback, checkpointer=sv, name="inner")),
         say("z")], s, sv,
    ),
}


@pytest.mark.parametrize("level", FALLBACK_LEVELS)
@pytest.mark.parametrize("failing_fallback", FAILING_FALLBACKS)
async def test_a_failed_fallback_runs_again_when_the_thread_goes_on(level, failing_fallback, state_type, saver):
    attempts = []
    app = FALLBACK_LEVELS[level](state_type, saver, FAILING_FALLBACKS[failing_fallback](attempts))
    with pytest.raises(PipelineRuntimeError):
        await app.invoke({"trail": []}, thread_id="t")
    with pytest.raises(PipelineRuntimeError) as raised:
        await app.invoke(None, thread_id="t")
    assert not any("failed in an earlier run" in str(link) for link in cause_chain(raised.value))
    result = await app.invoke(None, thread_id="t")
    assert (names(result["trail"]), len(attempts)) == (["o", "fb", "z"], 3)


def ran_into(ran):
    return transform(lambda data: ran.append(1) or ["fb"], output_state="trail", name="fb")


def failing_on_key_error():
    return failing(raising=fail_with_key_error)


def asking_beside_a_key_error():
    return parallel([[failing_on_key_error()], [asking()]], squash=False, name="ep")


def uncaught_inside(s, saver, ran, steps):
    return subgraph(Pipeline(steps, state_type=s, fallback=ran_into(ran), catch=(ValueError,), checkpointer=saver,
                             name="inner"), name="nest")


# The pipeline over `steps` whose fallback's catch filter leaves their failure: at the top level, and in a nested
# pipeline's own fallback (on the saver lent to it, and on one of its own).
UNCAUGHT = {
    "top level": lambda s, sv, ran, steps: pipeline(
        [say("o"), *steps, say("z")], s, sv, fallback=ran_into(ran), catch=(ValueError,)
    ),
    "nested, lent saver": lambda s, sv, ran, steps: pipeline(
        [say("o"), uncaught_inside(s, None, ran, steps), say("z")], s, sv
    ),
    "nested, saver of its own": lambda s, sv, ran, steps: pipeline(
        [say("o"), uncaught_inside(s, sv, ran, steps), say("z")], s, sv
    ),
}

# The places the nested pipeline stands in, a try body around it catching what its failure is not.
UNCAUGHT_NESTED_PLACES = {
    **NESTED_PLACES,
    "in a try body": lambda s, step: [try_catch(step, catch=(ValueError,), name="guarded")],
}

# The pipelines of UNCAUGHT, the nested pipeline standing in each of these places.
UNCAUGHT_AT_EVERY_PLACE = {
    "top level": UNCAUGHT["top level"],
    **nested_levels(lambda s, sv, place, own, ran, steps: pipeline(
        [say("o"), *place(s, uncaught_inside(s, sv if own else None, ran, steps)), say("z")], s, sv
    ), UNCAUGHT_NESTED_PLACES),
}


def refused(error, node):
    return any(f"Node '{node}' failed in an earlier run of this thread" in str(link) for link in cause_chain(error))


# Continues in a row, each an answer to resume with or None for a continue without one.
CONTINUES = {
    "answers first": ["A", "B", None, None, "C"],
    "no answer first": [None, None, "A", "B", None],
}


@pytest.mark.parametrize("continues", CONTINUES)
@pytest.mark.parametrize("level", UNCAUGHT_AT_EVERY_PLACE)
async def test_a_failure_outside_the_catch_filter_stays_one_on_resume(level, continues, state_type, saver):
    ran = []
    app = UNCAUGHT_AT_EVERY_PLACE[level](state_type, saver, ran, [trail_step("i", ran), asking_beside_a_key_error()])
    with pytest.raises(PipelineRuntimeError):
        await app.invoke({"trail": []}, thread_id="t")
    for answer in CONTINUES[continues]:
        with pytest.raises(PipelineRuntimeError) as raised:
            await (app.invoke(None, thread_id="t") if answer is None else app.resume("t", answer))
        assert refused(raised.value, "boom")
    assert ran == ["i"]  # neither the fallback nor a step before the failure ran again


# Where the failing step stands, each a step list holding it once (a try body whose own filter leaves the failure
# too), and the node that fails.
UNCAUGHT_PLACES = {
    "alone": (lambda step: [step], "boom"),
    "in a branch": (lambda step: [if_else(lambda data: True, step, no_op(), name="choose")], "boom"),
    "in a branch list": (lambda step: [if_else(lambda data: True, [no_op(), step], no_op(), name="choose")], "boom"),
    "in a try body": (lambda step: [try_catch(step, catch=(ValueError,), name="guarded")], "guarded"),
    "in a squashed branch": (lambda step: [parallel([step], squash=True, name="fan")], "fan"),
}


@pytest.mark.parametrize("place", UNCAUGHT_PLACES)
@pytest.mark.parametrize("level", UNCAUGHT)
async def test_a_failure_outside_the_catch_filter_fails_every_continue(level, place, state_type, saver):
    holding, failed_node = UNCAUGHT_PLACES[place]
    ran = []
    app = UNCAUGHT[level](state_type, saver, ran, holding(failing_on_key_error()))
    with pytest.raises(PipelineRuntimeError) as first:
        await app.invoke({"trail": []}, thread_id="t")
    *wrappers, cause = cause_chain(first.value)  # the caller sees the step's failure, as without a fallback
    assert all(isinstance(link, PipelineRuntimeError) for link in wrappers) and isinstance(cause, KeyError)
    for _ in range(3):
        with pytest.raises(PipelineRuntimeError) as raised:
            await app.invoke(None, thread_id="t")
        assert refused(raised.value, failed_node)
    snapshot = await app.get_state("t")
    assert (ran, names(snapshot.values["trail"]), bool(snapshot.next)) == ([], ["o"], True)


# Steps with no fallback anywhere: at the top level, and in a nested pipeline wherever it stands.
WITHOUT_FALLBACK = {
    "top level": lambda s, sv, steps: pipeline([say("o"), *steps, say("z")], s, sv),
    **nested_levels(lambda s, sv, place, own, steps: pipeline(
        [say("o"), *place(s, subgraph(Pipeline(steps, state_type=s, checkpointer=sv if own else None, name="inner"),
                                      name="nest")), say("z")], s, sv
    ), UNCAUGHT_NESTED_PLACES),
}


@pytest.mark.parametrize("level", WITHOUT_FALLBACK)
async def test_a_failure_beside_a_question_fails_every_continue_until_its_cause_is_fixed(level, state_type, saver):
    ran, broken = [], [True]

    async def boom(data):
        if broken:
            raise KeyError("k")
        return "fine"

    failed = transform(counted(boom, ran), output_state="out", name="boom")
    beside = parallel([[failed], [asking()]], squash=False, name="ep")
    app = WITHOUT_FALLBACK[level](state_type, saver, [trail_step("i", ran), beside])
    with pytest.raises(PipelineRuntimeError):
        await app.invoke({"trail": []}, thread_id="t")
    for _ in range(2):
        with pytest.raises(PipelineRuntimeError) as raised:
            await app.invoke(None, thread_id="t")
        assert isinstance(list(cause_chain(raised.value))[-1], KeyError)
    broken.clear()
    asked = await app.invoke(None, thread_id="t")
    assert [i.value for i in asked["__interrupt__"]] == ["q?"]
    done = await app.resume("t", "A")
    assert (names(done["trail"]), done["answer"], done["out"]) == (["o", "i", "z"], "A", "fine")
    assert ran == ["i", "boom", "boom", "boom", "boom"]


@pytest.mark.parametrize(
    "fallback, trail",
    [
        (lambda: [say("fb"), say("fb2")], ["o", "fb", "fb2", "z"]),
        (lambda: say("fb"), ["o", "fb", "z"]),
    ],
    ids=["list", "single step"],
)
async def test_the_fallback_update_folds_through_the_reducer_once(fallback, trail, state_type, saver):
    app = pipeline([say("o"), failing(), say("z")], state_type, saver, fallback=fallback())
    assert names((await app.invoke({"trail": []}, thread_id="t"))["trail"]) == trail


def asking_at_once():
    """Two questions at once: an expanded parallel whose branches each ask."""
    return parallel([[interrupt("q1?", resume_value_map="answer", name="q1")],
                     [interrupt("q2?", resume_value_map="out", name="q2")]], squash=False, name="fan")


# The fallback asking them: a list holding the parallel (made into a nested pipeline at every build), and an
# explicit subgraph step over it.
AT_ONCE_FALLBACKS = {
    "list": lambda s: [asking_at_once()],
    "subgraph step": lambda s: subgraph(Pipeline([asking_at_once()], state_type=s, name="fbpipe"), name="fbsub"),
}


def at_once_inside(s, fallback, saver=None):
    return subgraph(Pipeline([failing()], state_type=s, fallback=fallback, checkpointer=saver, name="inner"),
                    name="nest")


# Where the fallback stands: the top level, and a nested pipeline's own fallback in each place, on the saver lent
# to it and on one of its own.
AT_ONCE_LEVELS = {
    "top level": lambda s, sv, fallback: pipeline([say("o"), failing(), say("z")], s, sv, fallback=fallback),
    **nested_levels(lambda s, sv, place, own, fallback: pipeline(
        [say("o"), *place(s, at_once_inside(s, fallback, sv if own else None)), say("z")], s, sv
    )),
}


@pytest.mark.parametrize("rebuilt", [False, True], ids=["same object", "rebuilt for the resume"])
@pytest.mark.parametrize("level", AT_ONCE_LEVELS)
@pytest.mark.parametrize("fallback", AT_ONCE_FALLBACKS)
async def test_questions_the_fallback_asks_at_once_are_answered_by_id(fallback, level, rebuilt, state_type, saver):
    def build():
        return AT_ONCE_LEVELS[level](state_type, saver, AT_ONCE_FALLBACKS[fallback](state_type))

    app = build()
    first = await app.invoke({"trail": []}, thread_id="t")
    questions = {i.value: i.id for i in first["__interrupt__"]}
    assert sorted(questions) == ["q1?", "q2?"] and len(set(questions.values())) == 2
    if rebuilt:
        app = build()
    resumed = await app.resume("t", {questions["q1?"]: "A1", questions["q2?"]: "A2"})
    assert "__interrupt__" not in resumed
    assert (resumed["answer"], resumed["out"], names(resumed["trail"])) == ("A1", "A2", ["o", "z"])
