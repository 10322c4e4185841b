"""A support desk written as one Composer chain per branching form: each builder (switch, guard, toggle,
parallel, when) and each direct call with its branches, chained on to the next step."""

import asyncio
from typing import Any, TypedDict

from vorl_pipeline.pipeline.composer import Composer
from vorl_pipeline.pipeline.composer.guard_composer import GuardComposer
from vorl_pipeline.pipeline.composer.parallel_composer import ParallelComposer
from vorl_pipeline.pipeline.composer.switch_composer import SwitchComposer
from vorl_pipeline.pipeline.composer.toggle_composer import ToggleComposer
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import transform


class Ticket(TypedDict, total=False):
    question: str
    desk: str
    answer: str
    size: int
    loud: str


def fresh() -> Pipeline:
    return Pipeline([], state_type=Ticket)


def desk(data: dict[str, Any]) -> str:
    return "billing" if "invoice" in data["question"] else "general"


def urgent(data: dict[str, Any]) -> bool:
    return "now" in data["question"]


def answer(text: str, name: str) -> Any:
    return transform(lambda data: text, output_state="answer", name=name)


def switch_built() -> Pipeline:
    switch: SwitchComposer = Composer(fresh()).switch(desk, output_state="desk")
    composer: Composer = (
        switch.case("billing", answer("Billing takes it.", "billing"))
        .case("general", [answer("The desk takes it.", "general")])
        .default(answer("Nobody takes it.", "nobody"))
        .end()
    )
    return composer.log("routed to {desk}").done()


def switch_direct() -> Pipeline:
    branches = {"billing": answer("Billing takes it.", "billing"), "general": answer("The desk takes it.", "general")}
    return Composer(fresh()).switch(desk, branches=branches, default=answer("Nobody.", "nobody")).log("routed").done()


def guard_built() -> Pipeline:
    guard: GuardComposer = Composer(fresh()).guard(urgent)
    return (
        guard.on_success(answer("On it.", "on_it"))
        .on_failure([answer("Later.", "later")])
        .end()
        .no_op(name="after_guard")
        .done()
    )


def guard_direct() -> Pipeline:
    return Composer(fresh()).guard(urgent, success_branch=answer("On it.", "on_it")).log("guarded").done()


def toggle_built() -> Pipeline:
    toggle: ToggleComposer = Composer(fresh()).toggle(urgent)
    return toggle.then(answer("On it.", "on_it")).end().log("toggled").done()


def toggle_direct() -> Pipeline:
    return Composer(fresh()).toggle("question", if_branch=[answer("Asked.", "asked")]).log("toggled").done()


def parallel_built() -> Pipeline:
    parallel: ParallelComposer = Composer(fresh()).parallel(squash=True)
    return (
        parallel.fork(transform(len, input_states=["question"], output_state="size", name="size"))
        .fork([transform(lambda data: data["question"].upper(), input_states=["question"], output_state="loud",
                         name="loud")])
        .end()
        .log("measured")
        .done()
    )


def parallel_direct() -> Pipeline:
    forks = [answer("One.", "one"), [transform(len, input_states=["question"], output_state="size", name="size")]]
    return Composer(fresh()).parallel(branches=forks).log("measured").done()


def when_built() -> Pipeline:
    when = Composer(fresh()).when(urgent)
    return when.then(answer("On it.", "on_it")).otherwise(answer("Later.", "later")).end().log("answered").done()


async def main() -> None:
    for build in (switch_built, switch_direct, guard_built, guard_direct, toggle_built, toggle_direct,
                  parallel_built, parallel_direct, when_built):
        print(build.__name__, await build().invoke({"question": "my invoice, now"}))


if __name__ == "__main__":
    asyncio.run(main())
