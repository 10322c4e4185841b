"""Exclusion sets, and the exclusion manager driving a pipeline double."""

import logging

import pydantic
import pytest

from vorl_pipeline.exceptions import PipelineRuntimeError
from vorl_pipeline.exclusions import ExclusionManager, ExclusionSet

BUILD_FAILED = "Failed to build the pipeline graph. Check the pipeline steps and their inputs, then retry."


def paths_of(exclusions):
    return exclusions.excluded_paths


@pytest.mark.parametrize(
    "paths, parent, children",
    [
        (["parent.child1", "parent.child2.grandchild", "other.x"], "parent", {"child1", "child2.grandchild"}),
        (["parent", "parent.child1"], "parent", {"", "child1"}),
        (["parent"], "parent", {""}),
        (["parent."], "parent", {""}),
        (["parent.child1"], "par", set()),
        ([], "parent", set()),
        (["Parent.child"], "parent", set()),
        (["1.a"], 1, {"a"}),
    ],
)
def test_child_exclusions(paths, parent, children):
    child = ExclusionSet.from_list(paths).get_child_exclusions(parent)
    assert type(child) is ExclusionSet and paths_of(child) == children


def test_exclusion_set_membership_and_levels():
    exclusions = ExclusionSet.from_list(["parent.child1", "parent.child1", "parent.child2.grandchild"])
    assert paths_of(exclusions) == {"parent.child1", "parent.child2.grandchild"}
    assert not exclusions.is_excluded("parent") and exclusions.is_excluded("parent.child1")
    two_levels = exclusions.get_child_exclusions("parent").get_child_exclusions("child2")
    assert paths_of(two_levels) == {"grandchild"}
    assert ExclusionSet.model_config == {} and ExclusionSet.model_fields["excluded_paths"].is_required()
    parent_only = ExclusionSet(excluded_paths={"p"}).get_child_exclusions("p")
    assert parent_only.is_excluded("") and not parent_only.is_excluded("child")

    class Narrow(ExclusionSet):
        pass

    assert type(Narrow.from_list(["a"])) is Narrow and type(Narrow.from_list(["a.b"]).get_child_exclusions("a")) is ExclusionSet


@pytest.mark.parametrize("paths, error", [([["a"]], TypeError), (3, TypeError), ([1], pydantic.ValidationError)])
def test_exclusion_set_refuses(paths, error):
    with pytest.raises(error):
        ExclusionSet.from_list(paths)


def test_is_excluded_with_unhashable_path():
    with pytest.raises(TypeError):
        ExclusionSet.from_list([]).is_excluded(["a"])


class StepDouble:
    """A step as the manager sees it; a containing step scopes the set to its children."""

    def __init__(self, name, *children):
        self.name = name
        self.is_excluded = False
        self.children = list(children)
        self.fail = False

    def apply_exclusions(self, exclusions):
        if self.fail:
            raise RuntimeError(f"{self.name} refused the exclusions")
        self.is_excluded = exclusions.is_excluded(self.name)
        scoped = exclusions.get_child_exclusions(self.name)
        for child in self.children:
            child.apply_exclusions(scoped)


class PipelineDouble:
    """A pipeline's members that the manager uses; its "graph" lists the steps left in."""

    def __init__(self, steps):
        self.steps = steps
        self._logger = logging.getLogger("tests.PipelineDouble")
        self._exclusion_manager = None
        self._graph = None
        self._app = None
        self.builds = 0
        self.build_error = None

    @property
    def exclusions(self):
        if self._exclusion_manager is None:
            self._exclusion_manager = ExclusionManager(self)
        return self._exclusion_manager

    def _apply_exclusions_to_steps(self, exclusion_set):
        for step in self.steps:
            step.apply_exclusions(exclusion_set)

    def build_graph(self):
        self.builds += 1
        if not self.steps:
            self._logger.warning("Pipeline has no steps, skipping graph building.")
            return
        self._graph = [step.name for step in self.steps if not step.is_excluded]
        if self.build_error is not None:
            raise PipelineRuntimeError(BUILD_FAILED) from self.build_error
        self._app = ("compiled", tuple(self._graph))


def flags(steps):
    return {step.name: (step.is_excluded, flags(step.children)) for step in steps}


@pytest.fixture
def pipeline():
    return PipelineDouble([StepDouble("first"), StepDouble("parent", StepDouble("child1"), StepDouble("child2")), StepDouble("last")])


def test_exclude_replaces_and_rebuilds(pipeline):
    manager = pipeline.exclusions
    assert manager is pipeline.exclusions and manager.pipeline is pipeline
    assert manager.get_current_exclusions() == [] and manager.list_excluded() == []

    manager.exclude("parent.child1", "first", "first")
    assert sorted(manager.get_current_exclusions()) == ["first", "parent.child1"]
    assert manager.list_excluded() == ["first"]
    assert pipeline._graph == ["parent", "last"] and pipeline.steps[1].children[0].is_excluded

    manager.exclude("parent.child2")
    assert manager.get_current_exclusions() == ["parent.child2"] and manager.list_excluded() == []
    assert pipeline._graph == ["first", "parent", "last"] and not pipeline.steps[1].children[0].is_excluded
    assert pipeline.steps[1].children[1].is_excluded and pipeline.builds == 2


def test_include_and_clear(pipeline):
    manager = pipeline.exclusions
    manager.include("first")
    assert pipeline._exclusions.excluded_paths == set() and pipeline.builds == 1
    manager.exclude("parent", "parent.child1", "last")
    manager.include("parent", "missing")
    assert sorted(manager.get_current_exclusions()) == ["last", "parent.child1"] and pipeline.builds == 3
    assert manager.list_excluded() == ["last"]
    manager.clear()
    assert manager.get_current_exclusions() == [] and pipeline._exclusions.excluded_paths == set()
    assert manager.list_excluded() == [] and pipeline._graph == ["first", "parent", "last"] and pipeline.builds == 4
    manager.exclude()
    assert pipeline.builds == 5 and pipeline._exclusions.excluded_paths == set()


def test_manager_calls_are_overridable(pipeline):
    seen = []

    class Recording(ExclusionManager):
        def exclude(self, *paths):
            seen.append(paths)
            super().exclude(*paths)

    manager = Recording(pipeline)
    manager.exclude("first", "last")
    manager.include("first")
    manager.clear()
    assert seen == [("first", "last"), ("last",), ()]


def test_pipeline_without_steps(caplog):
    empty = PipelineDouble([])
    with caplog.at_level(logging.WARNING, logger="tests.PipelineDouble"):
        empty.exclusions.exclude("a")
    assert empty.exclusions.get_current_exclusions() == ["a"]
    assert [r.getMessage() for r in caplog.records] == ["Pipeline has no steps, skipping graph building."]


def break_set_building(pipeline):
    return (["a", "b"],)


def break_with_integer(pipeline):
    return ("first", 1)


def break_a_step(pipeline):
    pipeline.steps[1].fail = True
    return ("parent.child1", "last")  # "first" is switched back on before "parent" fails


def break_the_build(pipeline):
    pipeline.build_error = ValueError("node wiring failed")
    return ("parent", "last")


@pytest.mark.parametrize(
    "breaker, error_type",
    [
        (break_set_building, TypeError),
        (break_with_integer, pydantic.ValidationError),
        (break_a_step, RuntimeError),
        (break_the_build, PipelineRuntimeError),
    ],
)
def test_failed_change_is_logged_raised_and_undone(pipeline, caplog, breaker, error_type):
    manager = pipeline.exclusions
    manager.exclude("parent.child2", "first")
    before = (flags(pipeline.steps), pipeline._exclusions, pipeline._graph, pipeline._app)
    paths = breaker(pipeline)
    with caplog.at_level(logging.ERROR, logger="tests.PipelineDouble"):
        with pytest.raises(error_type) as info:
            manager.exclude(*paths)
    (record,) = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert record.msg == "Failed to configure exclusions: %s" and record.args == (str(info.value),)
    assert record.getMessage() == f"Failed to configure exclusions: {info.value}"
    pipeline.steps[1].fail = False
    assert (flags(pipeline.steps), pipeline._exclusions, pipeline._graph, pipeline._app) == before
    assert pipeline._exclusions is before[1] and pipeline._app is before[3]
    if error_type is PipelineRuntimeError:
        assert str(info.value) == BUILD_FAILED and isinstance(info.value.__cause__, ValueError)


def test_a_failed_change_and_its_undoing_are_logged_with_the_errors_secrets_masked(pipeline, caplog):
    def refuse(exclusions):
        raise RuntimeError("refused by https://admin:hunter2@db.example/x")

    pipeline.steps[1].apply_exclusions = refuse
    with caplog.at_level(logging.WARNING, logger="tests.PipelineDouble"), pytest.raises(RuntimeError):
        pipeline.exclusions.exclude("parent")
    assert [r.getMessage() for r in caplog.records] == [
        "Failed to configure exclusions: refused by https://***@db.example/x",
        "Failed to restore the previous exclusions: refused by https://***@db.example/x",
    ]


def test_first_change_failing_leaves_no_set(pipeline):
    pipeline.build_error = ValueError("boom")
    with pytest.raises(PipelineRuntimeError):
        pipeline.exclusions.exclude("first")
    assert not hasattr(pipeline, "_exclusions") and pipeline._graph is None and pipeline._app is None
    assert not any(step.is_excluded for step in pipeline.steps)


def test_interrupt_is_not_logged_but_undone(pipeline, caplog):
    def interrupted():
        raise KeyboardInterrupt

    pipeline.build_graph = interrupted
    with caplog.at_level(logging.DEBUG, logger="tests.PipelineDouble"):
        with pytest.raises(KeyboardInterrupt):
            pipeline.exclusions.exclude("first")
    assert not caplog.records and not pipeline.steps[0].is_excluded and not hasattr(pipeline, "_exclusions")
