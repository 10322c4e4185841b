"""A run whose process is SIGKILLed at any point, in its first run or in a resume, is recovered in a new process and
ends as a run with no kill ends: no step's output lost or doubled, no question asked again once its answer is stored.
The shapes await or nest an asking pipeline (kill_shapes.py): an awaiting component, one in a try-catch fallback, a
map-reduce whose mapper awaits it, a subgraph step; on AsyncSqliteSaver and on DataStoreSaver over the SQLite store,
the trail folded by operator.add, and by add_messages where the records end in writes beside a checkpoint."""

import pytest
from kill_shapes import SAVERS, SHAPES, Server

# The kill points each shape passes, by the driver's call: 0 is the first run, 1 the resume answering the first
# question, 2 the one answering the second. "__start__ saved" is the outer run's input, @2 the inner run's (@3 the
# second map item's); "<node> saved" falls after the node's writes are stored and before the next checkpoint.
FIRST_RUN = ["__start__ saved@1", "a@1", "a saved@1", "__start__ saved@2", "i1@1", "i1 saved@1", "isl@1",
             "isl saved@1", "choose saved@1"]
ANSWER_RUN = ["ask saved@1", "choose__merge saved@1", "i2@1", "i2 saved@1"]
KILL_POINTS = {
    "component": {0: FIRST_RUN, 1: [*ANSWER_RUN, "returned@1", "call saved@1", "b@1", "b saved@1"]},
    "component in fallback": {
        0: [*FIRST_RUN, "failing@1"],
        1: ["failing@1", *ANSWER_RUN, "returned@1", "guarded saved@1", "b@1", "b saved@1"],
    },
    "mapper": {
        0: [*FIRST_RUN, "__start__ saved@3", "i1@2", "i1 saved@2", "isl@2", "isl saved@2", "choose saved@2"],
        1: [*ANSWER_RUN, "returned@1"],
        2: [*ANSWER_RUN, "returned@1", "returned@2", "mr saved@1", "b@1", "b saved@1"],
    },
    "subgraph": {0: FIRST_RUN, 1: [*ANSWER_RUN, "nest saved@1", "b@1", "b saved@1"]},
}
OTHER_KEYS = {"word": "w-t0", "items": [1, 2]}
COMPONENT_END = {"result": {"trail": ["a", "w-t0", "i1", "isl", "i2", "t0-ans-0", "b"], **OTHER_KEYS}, "questions": 1}
NO_KILL_END = {
    "component": COMPONENT_END,
    "component in fallback": COMPONENT_END,
    "mapper": {
        "result": {"trail": ["a", "b"], "out": [["m1", "i1", "isl", "i2", "t0-ans-0"], ["m2", "i1", "isl", "i2", "t0-ans-1"]],
                   **OTHER_KEYS},
        "questions": 2,
    },
    "subgraph": {"result": {"trail": ["a", "i1", "isl", "i2", "b"], "answer": "t0-ans-0", **OTHER_KEYS}, "questions": 1},
}
CASES = [(shape, call, point) for shape, calls in KILL_POINTS.items() for call, points in calls.items()
         for point in points]


@pytest.fixture(scope="module")
def server():
    """The process that forks the runs of the cases, one per test worker."""
    serving = Server()
    yield serving
    serving.close()


@pytest.mark.parametrize("kind", SAVERS)
@pytest.mark.parametrize("shape", SHAPES)
def test_a_run_with_no_kill_passes_the_kill_points_of_the_table(server, shape, kind, tmp_path):
    log = tmp_path / "passes.log"
    reply = server.run(shape=shape, kind=kind, folder=str(tmp_path), log=str(log))
    assert reply["recovered"]["t0"] == NO_KILL_END[shape]
    passed = {}
    for line in log.read_text().splitlines():
        call, point = line.split("\t")
        passed.setdefault(int(call), set()).add(point)
    assert passed == {call: set(points) for call, points in KILL_POINTS[shape].items()}


@pytest.mark.parametrize("kind", SAVERS)
@pytest.mark.parametrize(("shape", "call", "point"), CASES)
def test_a_run_killed_at_any_point_recovers_in_a_new_process_as_if_never_killed(server, shape, call, point, kind,
                                                                                 tmp_path):
    reply = server.run(shape=shape, kind=kind, folder=str(tmp_path), calls=call + 1, kill_at=point)
    assert reply["killed"]
    assert reply["recovered"]["t0"] == NO_KILL_END[shape]


RESUMES = [(shape, point) for shape, call, point in CASES if call == 1 and shape != "mapper"]


@pytest.mark.parametrize("kind", SAVERS)
@pytest.mark.parametrize(("shape", "point"), RESUMES)
def test_a_resume_killed_at_any_point_and_sent_again_with_its_answer_ends_as_one_resume(server, shape, point, kind,
                                                                                         tmp_path):
    """The operator who, not knowing whether the answer arrived, resumes the question still shown with it again."""
    reply = server.run(shape=shape, kind=kind, folder=str(tmp_path), calls=2, kill_at=point, resend=True)
    assert reply["killed"]
    assert reply["recovered"]["t0"] == NO_KILL_END[shape]


# where a run's records end in writes beside a checkpoint: the inner run's input, a step, the answered question
WINDOWS = [(shape, call, point) for shape, call, point in CASES
           if point in {"__start__ saved@2", "isl saved@1", "ask saved@1", "i2 saved@1"}]


@pytest.mark.parametrize("kind", SAVERS)
@pytest.mark.parametrize(("shape", "call", "point"), WINDOWS)
def test_a_run_folding_messages_killed_between_writes_and_checkpoint_recovers_the_same(server, shape, call, point,
                                                                                      kind, tmp_path):
    reply = server.run(shape=shape, kind=kind, folder=str(tmp_path), calls=call + 1, kill_at=point,
                       state="add_messages")
    assert reply["killed"]
    assert reply["recovered"]["t0"] == NO_KILL_END[shape]
