"""Both checkers reject each misuse of the main entry points, on the line that commits it: one run of each
checker over all the misuse programs, its errors attributed by file."""

import textwrap

import pytest

from checkers import CHECKER_PARAMS, CHECKERS, error_lines, mypy, on_one_worker, run

# What every misuse program starts with (accepted by both checkers): a README-style component, steps, a
# pipeline and a router.
PRELUDE = '''
from typing import Any

from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from vorl_core import Component
from vorl_datastore import InMemoryCache
from vorl_pipeline.pipeline.composer import Composer
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.router.rule_based_router import RuleBasedRouter
from vorl_pipeline.router.schema import RouterOutput
from vorl_pipeline.steps import (
    GoToStep, GuardStep, InterruptStep, LogStep, MapReduceStep, ParallelStep, PauseStep, StateOperatorStep,
    SubgraphStep, TryCatchStep, WhileDoStep, bundle, copy, guard, if_else, step, switch, toggle, transform,
)
from vorl_pipeline.steps.component_step import ComponentStep
from vorl_pipeline.steps.composite_step import BaseCompositeStep
from vorl_pipeline.steps.conditional_step import ConditionalStep
from vorl_pipeline.types import CacheConfig


class Echo(Component):
    async def _run(self, query: str, **kwargs: Any) -> str:
        return query


echo = step(Echo(), "answer", {"query": "user_query"}, name="echo")
echoes: list[ComponentStep] = [echo]  # a list of a step subclass passes wherever steps are read
pipeline = Pipeline([*echoes, if_else(lambda data: True, echo, echoes)], name="echo", fallback=echoes)
router = RuleBasedRouter({}, "a", {"a", "b"})
composer = Composer(pipeline)


async def main() -> None:
'''

# Each body line marked `# misuse` must be reported by both checkers.
MISUSES = {
    "thread_id_int": 'await pipeline.invoke({"user_query": "hi"}, thread_id=123)  # misuse',
    "resume_thread_id_int": 'await pipeline.resume(123, "yes")  # misuse',
    "get_state_thread_id_int": "await pipeline.get_state(thread_id=7)  # misuse",
    "invoke_not_awaited": 'state = pipeline.invoke({"user_query": "hi"})\nprint(state["answer"])  # misuse',
    "get_state_not_awaited": 'snapshot = pipeline.get_state("t")\nprint(snapshot.values)  # misuse',
    "valid_routes_list": 'RuleBasedRouter({}, "a", ["a", "b"])  # misuse',
    "route_filter_list": 'await router.route("text", route_filter=["a"])  # misuse',
    "cache_store_text": 'CacheConfig(store="memory")  # misuse',
    "cache_store_for_config": "Pipeline([echo], cache=InMemoryCache())  # misuse",
    "step_arguments_swapped": 'step("answer", Echo())  # misuse',
    "component_step_arguments_swapped": 'ComponentStep(Echo(), "echo")  # misuse',
    "single_step_for_steps": "Pipeline(echo)  # misuse",
    "recursion_limit_text": 'Pipeline([echo], recursion_limit="30")  # misuse',
    "branches_list": 'ConditionalStep("choose", [echo], condition=lambda data: "a")  # misuse',
    "fork_checkpoint_id_int": 'await pipeline.afork_from("t", 5, {})  # misuse',
    "diagram_not_text": "diagram: int = pipeline.get_mermaid_diagram()  # misuse",
    "pipeline_name_int": "pipeline.name = 5  # misuse",
    "error_handler_text": 'echo.error_handler = "raise"  # misuse',
    "composer_of_text": 'Composer("pipeline")  # misuse',
    "tool_description_int": "pipeline.as_tool(description=1)  # misuse",
    # Composer chains: each builder's methods take branches and answer the builder, end() the composer; a call
    # given its branches answers the composer.
    "case_key_int": 'composer.switch(lambda data: "a").case(1, echo)  # misuse',
    "case_branch_text": 'composer.switch(lambda data: "a").case("a", "not a step")  # misuse',
    "default_branch_text": 'composer.switch(lambda data: "a").default("not a step")  # misuse',
    "fork_branch_text": 'composer.parallel().fork("not a step")  # misuse',
    "on_success_branch_text": 'composer.guard(lambda data: True).on_success("not a step")  # misuse',
    "then_branch_int": "composer.toggle(lambda data: True).then(3)  # misuse",
    "switch_with_branches_has_no_case": 'composer.switch(lambda data: "a", branches={"a": echo}).case("b", echo)  # misuse',
    "guard_with_branch_has_no_on_failure": "composer.guard(lambda data: True, success_branch=echo).on_failure(echo)  # misuse",
    "toggle_with_branch_has_no_then": "composer.toggle(lambda data: True, if_branch=echo).then(echo)  # misuse",
    "parallel_with_branches_has_no_fork": "composer.parallel(branches=[echo]).fork(echo)  # misuse",
    "switch_end_answers_the_composer": 'composer.switch(lambda data: "a").case("a", echo).end().case("b", echo)  # misuse',
    "parallel_end_answers_the_composer": "composer.parallel().fork(echo).end().fork(echo)  # misuse",
    # The composer's conditions and operations, typed as the factories'.
    "when_condition_text": 'composer.when("is_ready")  # misuse',
    "composer_transform_operation_text": 'composer.transform("upper", output_state="b")  # misuse',
    # The step classes' constructors, typed as their factories.
    "log_message_int": 'LogStep("n", 42)  # misuse',
    "log_is_template_text": 'LogStep("n", "m", is_template="yes")  # misuse',
    "log_emit_kwargs_list": 'LogStep("n", "m", emit_kwargs=["level"])  # misuse',
    "interrupt_message_int": 'InterruptStep("n", 3)  # misuse',
    "interrupt_resume_value_map_int": 'InterruptStep("n", resume_value_map=3)  # misuse',
    "pause_name_int": "PauseStep(3)  # misuse",
    "composite_name_int": "class Checks(BaseCompositeStep):\n    def __init__(self) -> None:\n        super().__init__(3)  # misuse",
    "goto_target_int": 'GoToStep("jump", 3)  # misuse',
    "goto_output_state_int": 'GoToStep("jump", "echo", output_state=3)  # misuse',
    "goto_allow_end_text": 'GoToStep("jump", "echo", allow_end="no")  # misuse',
    "subgraph_of_text": 'SubgraphStep("nested", "pipeline")  # misuse',
    "subgraph_output_state_map_list": 'SubgraphStep("nested", pipeline, output_state_map=["a"])  # misuse',
    "try_catch_body_text": 'TryCatchStep("t", "body")  # misuse',
    "try_catch_fallback_tuple": 'TryCatchStep("t", echo, fallback=(echo,))  # misuse',
    "try_catch_catch_one_class": 'TryCatchStep("t", echo, catch=ValueError)  # misuse',
    "try_catch_caught_state_int": 'TryCatchStep("t", echo, caught_exception_state=3)  # misuse',
    "while_do_body_text": 'WhileDoStep("w", "body", lambda data: False)  # misuse',
    "while_do_condition_text": 'WhileDoStep("w", echo, "done")  # misuse',
    "while_do_output_state_int": 'WhileDoStep("w", echo, lambda data: False, output_state=3)  # misuse',
    "parallel_branches_int": 'ParallelStep("p", branches=3)  # misuse',
    "parallel_input_states_text": 'ParallelStep("p", [echo], input_states="a")  # misuse',
    "parallel_squash_text": 'ParallelStep("p", [echo], squash="no")  # misuse',
    "parallel_copy_keys_int": 'ParallelStep("p", [echo], copy_keys=3)  # misuse',
    "parallel_max_concurrency_text": 'ParallelStep("p", [echo], max_concurrency="2")  # misuse',
    "map_reduce_output_state_int": 'MapReduceStep("m", 3, len)  # misuse',
    "map_reduce_map_func_text": 'MapReduceStep("m", "sizes", "len")  # misuse',
    "map_reduce_reduce_func_int": 'MapReduceStep("m", "sizes", len, reduce_func=3)  # misuse',
    "map_reduce_max_concurrency_text": 'MapReduceStep("m", "sizes", len, max_concurrency="2")  # misuse',
    "map_reduce_use_thread_text": 'MapReduceStep("m", "sizes", len, use_thread="no")  # misuse',
    "operator_input_states_text": 'StateOperatorStep("s", "a", "b", len)  # misuse',
    "operator_output_state_int": 'StateOperatorStep("s", ["a"], 3, len)  # misuse',
    "operator_operation_text": 'StateOperatorStep("s", ["a"], "b", "upper")  # misuse',
    "guard_step_condition_text": 'GuardStep("g", "ready", echo)  # misuse',
    "guard_step_success_branch_text": 'GuardStep("g", lambda data: True, "not a step")  # misuse',
    "guard_step_failure_branch_tuple": 'GuardStep("g", lambda data: True, echo, failure_branch=(echo,))  # misuse',
    "guard_step_output_state_int": 'GuardStep("g", lambda data: True, echo, output_state=3)  # misuse',
    # Conditions, operations and output keys of the factories.
    "if_else_condition_text": 'if_else("is_ready", echo, echo)  # misuse',
    "if_else_output_state_int": "if_else(lambda data: True, echo, echo, output_state=3)  # misuse",
    "switch_condition_int": 'switch(3, {"a": echo})  # misuse',
    "guard_condition_text": 'guard("ready", echo)  # misuse',
    "toggle_condition_int": "toggle(3, echo)  # misuse",
    "transform_operation_text": 'transform("upper", output_state="b")  # misuse',
    "transform_output_state_int": "transform(len, output_state=3)  # misuse",
    "transform_input_states_text": 'transform(len, "a", output_state="b")  # misuse',
    "bundle_input_states_int": 'bundle(3, "b")  # misuse',
    "bundle_output_state_int": 'bundle(["a"], 3)  # misuse',
    "copy_input_state_int": 'copy(3, "b")  # misuse',
    "copy_output_state_int": 'copy("a", 3)  # misuse',
    # The pipeline's saver and steps.
    "checkpointer_not_entered": 'Pipeline([echo], checkpointer=AsyncSqliteSaver.from_conn_string("orders.db"))  # misuse',
    "checkpointer_text": 'Pipeline([echo], checkpointer="memory")  # misuse',
    "checkpointer_setter_text": 'pipeline.checkpointer = "memory"  # misuse',
    "steps_setter_one_step": "pipeline.steps = echo  # misuse",
    # What a route call answers, by its `output_analytics`.
    "route_with_analytics_is_no_name": 'route: str = await router.route("text", output_analytics=True)  # misuse',
    "route_without_analytics_is_no_output": 'output: RouterOutput = await router.route("text")  # misuse',
}


def program(body: str) -> str:
    return PRELUDE.lstrip() + textwrap.indent(body, "    ") + "\n"


def misuse_line(source: str) -> int:
    return next(number for number, line in enumerate(source.splitlines(), 1) if line.endswith("# misuse"))


@pytest.fixture(scope="module", params=CHECKER_PARAMS)
def reported(request, tmp_path_factory):
    """The lines each misuse program has errors on, by file name, from one run of the checker over all."""
    folder = tmp_path_factory.mktemp(request.param.__name__)
    files = []
    for name, body in MISUSES.items():
        path = folder / f"{name}.py"
        path.write_text(program(body))
        files.append(str(path))
    done = run(request.param, folder, files)
    return error_lines(done.stdout), done.stdout + done.stderr


@on_one_worker(mypy)
def test_the_prelude_alone_is_accepted(tmp_path):
    path = tmp_path / "prelude.py"
    path.write_text(program("pass"))
    for command in CHECKERS:
        done = run(command, tmp_path, [str(path)])
        assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize("name", MISUSES)
def test_the_checker_rejects_the_misuse(reported, name):
    lines, output = reported
    assert misuse_line(program(MISUSES[name])) in lines.get(f"{name}.py", set()), output
