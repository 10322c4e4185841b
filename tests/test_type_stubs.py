"""The installed type stubs: written from this build, true to the runtime, and read by a type checker."""

import importlib
import pkgutil
import re
import subprocess
import sys
import typing
from pathlib import Path

import pytest

import vorl_pipeline

REPO = Path(__file__).resolve().parents[1]
STUBGEN = REPO / "tools" / "stubgen"
MYPY_CONFIG = STUBGEN / "mypy.ini"
INSTALLED = Path(vorl_pipeline.__file__).parent
DATA = REPO / "package" / "vorl_pipeline"
KEPT = REPO / "stubs" / "vorl_pipeline"


def run(*args: str, cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, timeout=600)


def stub_tree(root: Path) -> dict[str, str]:
    return {str(path.relative_to(root)): path.read_text() for path in sorted(root.rglob("*.pyi"))}


def test_the_kept_stubs_are_those_of_the_installed_extension(tmp_path):
    done = run(str(STUBGEN / "generate.py"), "--extension", vorl_pipeline.__file__, "--package", "vorl_pipeline",
               "--data", str(DATA), "--out", str(tmp_path), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    fresh = stub_tree(tmp_path / "vorl_pipeline")
    assert "steps/__init__.pyi" in fresh and "pipeline/pipeline/__init__.pyi" in fresh
    # A second process (another hash seed) writes the same text as the stubs kept in the repository.
    assert stub_tree(KEPT) == fresh, "stubs/ is stale: run `make stubs` and commit it"
    assert stub_tree(INSTALLED) == fresh
    assert (INSTALLED / "py.typed").is_file()


# The generator run with the import of one module (and of those below it) failing: as a library that is
# not installed, or once, as a module caught in an import cycle does. Arguments: the stub generator's
# folder, the module, the kind of failure ("missing" or "broken once"), then the generator's arguments.
FAILING_IMPORT = """
import importlib.abc, runpy, sys

stubgen, failing, kind = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)

class Failing(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == failing or name.startswith(failing + "."):
            if kind == "missing":
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            sys.meta_path.remove(self)
            raise RuntimeError(f"{name} is broken")

sys.meta_path.insert(0, Failing())
sys.path.insert(0, stubgen)
runpy.run_path(stubgen + "/generate.py", run_name="__main__")
"""


def generate_failing(tmp_path: Path, module: str, kind: str) -> subprocess.CompletedProcess:
    return run("-c", FAILING_IMPORT, str(STUBGEN), module, kind, "--extension", vorl_pipeline.__file__,
               "--package", "vorl_pipeline", "--data", str(DATA), "--out", str(tmp_path), cwd=tmp_path)


def test_a_missing_library_stops_the_generator_and_nothing_is_written(tmp_path):
    done = generate_failing(tmp_path, "semantic_router", "missing")
    assert done.returncode == 1, done.stderr
    index = "vorl_pipeline.router.backend.aurelio.index.azure_ai_search_aurelio_index"
    assert f"no stub for {index}: it needs semantic_router, which is not installed" in done.stderr
    assert "nothing written" in done.stderr
    assert not (tmp_path / "vorl_pipeline").exists()


def test_a_package_that_fails_to_import_stops_the_generator(tmp_path):
    done = generate_failing(tmp_path, "vorl_pipeline.pipeline.checkpoint", "broken once")
    assert done.returncode != 0 and "RuntimeError: vorl_pipeline.pipeline.checkpoint is broken" in done.stderr
    assert not (tmp_path / "vorl_pipeline").exists()


def classes_declaring_attributes() -> list[type]:
    """The public classes of the package with annotations of their own (fields, declared attributes)."""
    found = []
    for info in pkgutil.walk_packages(vorl_pipeline.__path__, "vorl_pipeline."):
        module = importlib.import_module(info.name)
        found += [value for name, value in vars(module).items()
                  if isinstance(value, type) and value.__module__ == info.name and not name.startswith("_")
                  and "__annotations__" in value.__dict__]
    return found


def test_declared_attributes_resolve_at_run_time():
    from vorl_pipeline.pipeline.pipeline import Pipeline
    from vorl_pipeline.router.backend.base_adapter import BaseAdapter
    from vorl_pipeline.router.lm_router import LMRouter
    from vorl_pipeline.steps.subgraph_step import SubgraphStep

    unresolved = {}
    for cls in classes_declaring_attributes():
        try:
            typing.get_type_hints(cls)
        except Exception as error:
            unresolved[cls.__qualname__] = repr(error)
    assert unresolved == {}
    assert {"subgraph": Pipeline, "name": str}.items() <= typing.get_type_hints(SubgraphStep).items()
    assert {"backend": BaseAdapter, "default_route": str}.items() <= typing.get_type_hints(LMRouter).items()


def built_objects() -> dict[str, typing.Callable[[], object]]:
    """An object of each public class whose constructor sets attributes, as users build them."""
    from vorl_pipeline.pipeline.pipeline import Pipeline
    from vorl_pipeline.router import RuleBasedRouter
    from vorl_pipeline.steps import (
        EmptyStepErrorHandler, FallbackStepErrorHandler, bundle, goto, guard, if_else, interrupt, log, map_reduce,
        parallel, step, subgraph, transform, try_catch, while_do,
    )

    def leaf(name="leaf"):
        return transform(len, output_state="size", name=name)

    return {
        "pipeline": lambda: Pipeline([leaf()], name="declared"),
        "step": lambda: step(RuleBasedRouter({}, "general", {"general"}), "route", {"source": "text"}),
        "transform": leaf,
        "bundle": lambda: bundle(["a"], "b"),
        "log": lambda: log("hello"),
        "interrupt": lambda: interrupt(),
        "goto": lambda: goto("jump", "leaf"),
        "subgraph": lambda: subgraph(Pipeline([leaf()])),
        "try_catch": lambda: try_catch(leaf(), leaf("fallback")),
        "while_do": lambda: while_do(leaf(), bool),
        "parallel": lambda: parallel([leaf(), leaf("other")]),
        "map_reduce": lambda: map_reduce("sizes", len),
        "if_else": lambda: if_else(bool, leaf(), leaf("other")),
        "guard": lambda: guard(bool, leaf()),
        "empty handler": lambda: EmptyStepErrorHandler("size"),
        "fallback handler": lambda: FallbackStepErrorHandler(dict),
        "router": lambda: RuleBasedRouter({}, "general", {"general"}),
    }


@pytest.mark.parametrize("kind", built_objects())
def test_every_public_attribute_a_constructor_sets_is_declared(kind):
    built = built_objects()[kind]()
    declared = {name for cls in type(built).__mro__ for name in (*vars(cls), *vars(cls).get("__annotations__", {}))}
    assert {name for name in vars(built) if not name.startswith("_")} - declared == set()


FACTORY_KINDS = [kind for kind in built_objects() if kind.isidentifier() and kind not in ("pipeline", "router")]


@pytest.mark.parametrize("kind", FACTORY_KINDS)
def test_a_factory_declares_the_class_it_builds(kind):
    from vorl_pipeline.steps import _func

    assert typing.get_type_hints(getattr(_func, kind))["return"] is type(built_objects()[kind]())


@pytest.mark.runs_long
def test_stubs_match_the_runtime(tmp_path):
    done = run("-m", "mypy.stubtest", "vorl_pipeline", "--concise", "--mypy-config-file", str(MYPY_CONFIG),
               "--allowlist", str(STUBGEN / "stubtest-allowlist.txt"), cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


# Each line marked `# error: TEXT` must draw an error holding TEXT; no other line may draw one (an
# import the checker cannot resolve would).
USES = '''
from typing import Any

from vorl_core.schema import Component
from vorl_pipeline.constants import StreamMode
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.router import SemanticRouter
from vorl_pipeline.router.backend.base_adapter import BaseAdapter
from vorl_pipeline.router.backend.llmrouter.classifier.mlp_adapter import LLMRouterMLPAdapter
from vorl_pipeline.router.backend.native.lm_based import NativeLMBasedAdapter
from vorl_pipeline.steps import (
    ComponentStep, ConditionalStep, GuardStep, StateOperatorStep, TryCatchStep, guard, if_else, parallel, step,
    switch, toggle, transform, try_catch, while_do,
)
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.step_error_handler.step_error_handler import BaseStepErrorHandler
from vorl_pipeline.types import Val


async def use(pipeline: Pipeline, router: SemanticRouter) -> None:
    final = await pipeline.invoke({"question": "?"})
    pending: dict = pipeline.invoke({})  # error: "Coroutine[Any, Any, dict[str, Any]]", variable has type "dict[Any, Any]"
    step(component=None, unknown=1)  # error: Unexpected keyword argument "unknown" for "step"
    ComponentStep()  # error: Missing positional arguments "name", "component"
    Val()  # error: Missing positional argument "value"
    Val(1).value = 2  # error: read-only
    StreamMode.UNKNOWN  # error: "type[StreamMode]" has no attribute "UNKNOWN"
    mode: StreamMode = StreamMode.DEBUG
    from vorl_pipeline.steps import no_such_factory  # error: Module "vorl_pipeline.steps" has no attribute


class Echo(BasePipelineStep):
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any:
        return {"echo": self.name}


def holds(state: dict[str, Any]) -> bool:
    return True


class Other(BasePipelineStep):
    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any:
        return {}


def compose(steps: list[Echo], others: list[Other], named: dict[str, Echo], nested: list[list[Echo]],
            one: Echo, component: Component) -> Pipeline:
    fallback: list[BasePipelineStep] = [try_catch(steps, steps), while_do(steps, holds)]
    branching = [if_else(holds, steps, one), switch(holds, named, default=steps), guard(holds, steps, steps),
                 toggle(holds, steps), parallel(nested), parallel([one, steps]), parallel(named)]
    pipeline = Pipeline(steps, name="composed", fallback=steps, recursion_limit=50)
    Pipeline(branching + fallback, fallback=one)
    Pipeline((one, transform(holds, output_state="held")))
    mixed = [one, transform(holds, output_state="held")]
    Pipeline([try_catch(steps, others), if_else(holds, others, steps), guard(holds, one, others)], fallback=mixed)
    Pipeline([try_catch(mixed, [transform(holds, output_state="held")]), while_do([one, *others], holds)])
    Pipeline([switch(holds, {"a": one, "b": steps, "c": mixed}, default=mixed), parallel([steps, others, one])])
    caught: TryCatchStep = try_catch(one)
    chosen: ConditionalStep = toggle(holds, one)
    guarded: GuardStep = guard(holds, one)
    held: StateOperatorStep = transform(holds, output_state="held")
    routed: ComponentStep = step(component=component)
    try_catch((1, 2))  # error: Argument 1 to "try_catch" has incompatible type "tuple[int, int]"
    try_catch(one, (one,))  # error: Argument 2 to "try_catch" has incompatible type "tuple[Echo]"
    while_do((one,), holds)  # error: Argument 1 to "while_do" has incompatible type "tuple[Echo]"
    if_else(holds, one, (one,))  # error: Argument 3 to "if_else" has incompatible type "tuple[Echo]"
    guard(holds, (one,))  # error: Argument 2 to "guard" has incompatible type "tuple[Echo]"
    toggle(holds, (one,))  # error: Argument 2 to "toggle" has incompatible type "tuple[Echo]"
    switch(holds, named, default=(one,))  # error: Argument "default" to "switch" has incompatible type "tuple[Echo]"
    Pipeline(steps, fallback=(one,))  # error: Argument "fallback" to "Pipeline" has incompatible type "tuple[Echo]"
    Pipeline(steps, recursion_limit="30")  # error: Argument "recursion_limit" to "Pipeline" has incompatible type "str"
    parallel({"a": "not a step"})  # error: Dict entry 0 has incompatible type "str": "str"
    transform(holds, output_state="held").name = None  # error: Incompatible types in assignment (expression has type "None", variable has type "str")
    wrong: GuardStep = if_else(holds, one, one)  # error: Incompatible types in assignment (expression has type "ConditionalStep"
    print(caught, chosen, guarded, held, routed, wrong)
    return pipeline


def read(pipeline: Pipeline, component_step: ComponentStep, one: Echo) -> None:
    name: str | None = pipeline.name
    limit: int = pipeline.recursion_limit
    caught: tuple[type[Exception], ...] = pipeline.catch
    handler: BaseStepErrorHandler = component_step.error_handler
    level: int = one.error_handler.log_level
    print(name, limit, caught, handler, level, one.retry_policy, one.cache_store, component_step.input_map)
    label: str = one.name + component_step.name
    outputs: list[str] | None = component_step.output_state
    pipeline.recursion_limit = "deep"  # error: Incompatible types in assignment (expression has type "str"
    one.name.missing  # error: "str" has no attribute "missing"


def route_settings(router: SemanticRouter, lm: NativeLMBasedAdapter, mlp: LLMRouterMLPAdapter) -> None:
    backend: BaseAdapter = router.backend
    key: str = lm.lm_output_key
    device: str = mlp.device
    print(backend, key, device, mlp.model, mlp.config.threshold, router.valid_routes, router.logger.name)
    router.default_route + 1  # error: Unsupported operand types for + ("str" and "int")
'''


# The tests reading `checked_uses` go to one worker (`--dist loadgroup`), which runs mypy for them once.
ON_ONE_WORKER = pytest.mark.xdist_group("checked_uses")


@pytest.fixture(scope="module")
def checked_uses(tmp_path_factory) -> tuple[dict[int, str], dict[int, str]]:
    """(expected error text, reported errors) by line of USES."""
    folder = tmp_path_factory.mktemp("uses")
    (folder / "uses.py").write_text(USES)
    done = run("-m", "mypy", "--config-file", str(MYPY_CONFIG), "--cache-dir", str(folder / "cache"),
               "--no-error-summary", "uses.py", cwd=folder)
    reported: dict[int, str] = {}
    for match in re.finditer(r"^uses\.py:(\d+): error: (.*)$", done.stdout, re.MULTILINE):
        reported[int(match[1])] = reported.get(int(match[1]), "") + match[2]
    expected = {number: line.split("# error: ", 1)[1] for number, line in enumerate(USES.splitlines(), 1)
                if "# error: " in line}
    return expected, reported


@ON_ONE_WORKER
@pytest.mark.parametrize("line", [line.strip() for line in USES.splitlines() if "# error: " in line])
def test_type_checker_sees_signatures_and_types(checked_uses, line):
    expected, reported = checked_uses
    number = next(number for number, text in enumerate(USES.splitlines(), 1) if text.strip() == line)
    assert expected[number] in reported.get(number, ""), reported


@ON_ONE_WORKER
def test_type_checker_flags_nothing_else(checked_uses):
    expected, reported = checked_uses
    assert {number: text for number, text in reported.items() if number not in expected} == {}
