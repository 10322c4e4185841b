"""An order desk built from the step classes themselves, each constructor called as its factory is; its
checkpoints in a data store, its steps replaced, and its router's answer taken as a route name or as the
whole output."""

import asyncio
from typing import Any, TypedDict

from langgraph.checkpoint.memory import InMemorySaver
from vorl_core import Component
from vorl_datastore import InMemoryDataStore
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.router import RuleBasedRouter
from vorl_pipeline.router.schema import RouterOutput
from vorl_pipeline.steps import (
    ComponentStep, ConditionalStep, GoToStep, GuardStep, InterruptStep, LogStep, MapReduceStep, NoOpStep,
    ParallelStep, PauseStep, StateOperatorStep, SubgraphStep, TryCatchStep, WhileDoStep,
)
from vorl_pipeline.steps.composite_step import BaseCompositeStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.types import Val


class Order(TypedDict, total=False):
    item: str
    count: int
    total: int
    label: str
    sizes: list[int]
    checked: str
    approved: str


class Pricer(Component):
    async def _run(self, count: int) -> int:
        return count * 3


def double(data: dict[str, Any]) -> int:
    return data["count"] * 2


def counted(data: dict[str, Any]) -> bool:
    return data.get("count", 0) > 0


class Checks(BaseCompositeStep):
    """A composite step of a user's own: one check run in its node."""

    def __init__(self, name: str) -> None:
        super().__init__(name, retry_config=None, error_handler=None, cache=None)
        self.check = StateOperatorStep(f"{name}_check", ["item"], "checked", lambda data: "ok")

    def _get_child_steps(self) -> list[BasePipelineStep]:
        return [self.check]

    def _add_children_to_graph(self, graph: Any, previous_endpoints: Any, retry_policy: Any) -> Any:
        return previous_endpoints  # the check runs inside this step's own node

    def _get_base_diagram(self) -> str:
        return ""

    def apply_exclusions(self, exclusions: Any) -> None:
        self.check.apply_exclusions(exclusions)

    async def execute(self, state: Any, runtime: Any, config: Any = None) -> Any:
        return await self.check.execute(state, runtime, config)


def build() -> Pipeline:
    price = ComponentStep("price", Pricer(), output_state="total", input_map={"count": "count"})
    label = StateOperatorStep("label", input_states=["item"], output_state="label", operation=lambda data: data["item"])
    doubled = StateOperatorStep("double", ["count"], ["count"], double)
    inner = Pipeline([StateOperatorStep("inner", ["item"], "checked", lambda data: "inner")], state_type=Order)
    steps: list[BasePipelineStep] = [
        LogStep("hello", "Ordering {item}", is_template=True, emit_kwargs={"level": "info"}),
        PauseStep("mark"),
        TryCatchStep("priced", price, fallback=[label], catch=(ValueError,), caught_exception_state="label"),
        WhileDoStep("grow", [doubled], lambda data: data["count"] < 8, output_state="checked"),
        ParallelStep("both", [label, [doubled]], input_states=["item", "count"], squash=True,
                     copy_keys=["item"], max_concurrency=2),
        MapReduceStep("sizes", "sizes", lambda item: len(item["item"]), reduce_func=list,
                      input_map={"item": "item"}, max_concurrency=2, use_thread=False),
        GuardStep("guarded", counted, StateOperatorStep("ok", ["item"], "checked", lambda data: "yes"),
                  failure_branch=[NoOpStep("refused")], output_state="checked"),
        ConditionalStep("which", {"a": [label], "__default__": NoOpStep("other")}, condition=lambda data: "a",
                        output_state="checked"),
        SubgraphStep("nested", inner, output_state_map={"checked": "checked"}, input_map={"item": "item"}),
        Checks("checks"),
        GoToStep("jump", Val("approve"), output_state="checked", allow_end=True),
        InterruptStep("approve", "Approve the order?", resume_value_map="approved"),
    ]
    return Pipeline(steps, state_type=Order, checkpointer=InMemoryDataStore(), name="orders")


async def main() -> None:
    pipeline = build()
    pipeline.steps = pipeline.steps[:3]
    pipeline.checkpointer = InMemorySaver()
    print(await pipeline.invoke({"item": "tea", "count": 1}, thread_id="order-1"))
    router = RuleBasedRouter({}, "general", {"general", "billing"})
    route: str = await router.route("an invoice")
    output: RouterOutput = await router.route("an invoice", output_analytics=True)
    print(route, output.route)


if __name__ == "__main__":
    asyncio.run(main())
