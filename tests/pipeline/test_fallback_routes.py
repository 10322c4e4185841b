"""The pipeline's fallback stands in for a failed node wherever the node stands, and the run goes on where the
node's result would have led: along its edges, into the joins it takes part in, or through the exit of a step
whose node routes the run itself (a loop's condition, a go-to, a try-catch whose body may end the path). Where
the failed node chooses the next node and no route follows from its failure, the run fails and says so. The
trail is a reducer key."""

import pytest
from support.reducer_trails import names, say, state_type  # noqa: F401 (state_type is a fixture)

from vorl_pipeline.exceptions import PipelineRuntimeError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import goto, if_else, parallel, subgraph, switch, terminate, transform, try_catch, while_do


def broken(data):
    raise ValueError("boom")


def failing(name="boom"):
    return transform(broken, output_state="out", name=name)


def stops_after(passes):
    """A loop condition that holds for `passes` evaluations, then fails."""
    seen = []

    def condition(data):
        seen.append(1)
        if len(seen) > passes:
            raise ValueError("condition broke")
        return True

    return condition


def loop(condition=broken, name="loop"):
    return while_do([say("a")], condition=condition, name=name)


def jump(name="jump"):
    return goto(name, target=broken)


def guarded_end():
    """A try-catch whose body may end the path and whose own fallback fails too."""
    return try_catch([failing(), terminate(name="stop")], fallback=[failing("boom2")], name="tc")


# Each place: the steps between "o" and "z" (made anew for every pipeline, for the state type), and the trail
# the run ends with.
PLACES = {
    "top level": (lambda s: [failing()], ["o", "fb", "z"]),
    "last step of an if branch": (
        lambda s: [if_else(lambda d: True, [say("a"), failing()], say("n"), name="c")], ["o", "a", "fb", "z"]
    ),
    "expanded branch": (lambda s: [parallel([[failing()], [say("p")]], squash=False, name="ep")], ["o", "fb", "p", "z"]),
    "squashed branch": (lambda s: [parallel([[failing()], [say("p")]], squash=True, name="sp")], ["o", "fb", "z"]),
    "last step of a loop body": (
        lambda s: [while_do([say("a"), failing()], condition=lambda d: False, name="loop")], ["o", "a", "fb", "z"]
    ),
    "nested pipeline": (
        lambda s: [subgraph(Pipeline([say("a"), failing()], state_type=s, name="inner"), name="sg")], ["o", "fb", "z"]
    ),
    "try body whose fallback fails": (
        lambda s: [try_catch([failing()], fallback=[failing("boom2")], name="tc")], ["o", "fb", "z"]
    ),
    "loop condition": (lambda s: [loop()], ["o", "a", "fb", "z"]),
    "loop condition after passes": (lambda s: [loop(stops_after(2))], ["o", "a", "a", "a", "fb", "z"]),
    "loop condition in an if branch": (lambda s: [if_else(lambda d: True, [loop()], say("n"), name="c")],
                                       ["o", "a", "fb", "z"]),
    "loop condition in an expanded branch": (
        lambda s: [parallel([[loop()], [say("p")]], squash=False, name="ep")], ["o", "a", "p", "fb", "z"]
    ),
    "loop condition in a nested pipeline's own fallback": (
        lambda s: [subgraph(Pipeline([loop()], state_type=s, fallback=say("inner fb"), name="inner"), name="sg")],
        ["o", "a", "inner fb", "z"],
    ),
    "go-to target": (lambda s: [jump()], ["o", "fb", "z"]),
    "go-to target in an if branch": (lambda s: [if_else(lambda d: True, [jump()], say("n"), name="c")],
                                     ["o", "fb", "z"]),
    "try body that may end the path": (lambda s: [guarded_end()], ["o", "fb", "z"]),
    "squashed branch beside one that may end the path": (
        lambda s: [parallel([[failing()], [say("p"), terminate(name="stop")]], squash=True, name="sp")],
        ["o", "fb", "z"],
    ),
}


@pytest.mark.parametrize("place", PLACES)
async def test_the_run_goes_on_after_the_fallback(place, state_type, saver):
    steps, trail = PLACES[place]
    app = Pipeline([say("o"), *steps(state_type), say("z")], state_type=state_type, checkpointer=saver,
                   fallback=say("fb"))
    said = names((await app.invoke({"trail": []}, thread_id="t"))["trail"])
    assert (sorted(said), said[-1]) == (sorted(trail), "z")  # branches side by side may write in either order
    assert (await app.get_state("t")).next == ()


def route_without_branch():
    return switch(broken, {"x": say("a")}, name="c")


# A switch whose route has no branch, at the top level and in a branch of another conditional step.
NO_ROUTE = {
    "top level": lambda: [route_without_branch()],
    "in an if branch": lambda: [if_else(lambda d: True, [route_without_branch()], say("n"), name="outer")],
}


def cause_chain(error):
    while error is not None:
        yield error
        error = error.__cause__


@pytest.mark.parametrize("place", NO_ROUTE)
async def test_a_failed_node_that_chooses_the_next_node_fails_the_run(place, state_type, saver):
    ran = []
    fallback = transform(lambda data: ran.append(1) or ["fb"], output_state="trail", name="fb")
    app = Pipeline([say("o"), *NO_ROUTE[place](), say("z")], state_type=state_type, checkpointer=saver,
                   fallback=fallback)
    refusal = "Node 'c' failed and chooses the next node itself, so the pipeline's fallback cannot stand in for it"
    with pytest.raises(PipelineRuntimeError, match=refusal) as raised:
        await app.invoke({"trail": []}, thread_id="t")
    assert any("has no branch and the step has no default branch" in str(link) for link in cause_chain(raised.value))
    with pytest.raises(PipelineRuntimeError, match=refusal):  # and again when the thread goes on
        await app.invoke(None, thread_id="t")
    assert ran == []
