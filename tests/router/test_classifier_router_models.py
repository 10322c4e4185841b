"""ClassifierRouter over real KNN, SVM and MLP adapters: an input the adapter refuses (bytes with no
embedding invoker) is a backend failure like any other, so the router answers its default route, through
`route`, through its component entry and through a pipeline step wherever the step stands."""

import logging
import operator
from typing import Annotated, TypedDict

import pytest
from classifier_fakes import no_outside_connections, write_pickle, write_torch_mlp  # noqa: F401

pytest.importorskip("llmrouter")
pytest.importorskip("torch")
from sklearn.neighbors import KNeighborsClassifier  # noqa: E402
from sklearn.svm import SVC  # noqa: E402

from vorl_pipeline.pipeline.pipeline import Pipeline  # noqa: E402
from vorl_pipeline.router import ClassifierRouter  # noqa: E402
from vorl_pipeline.router.backend.llmrouter import LLMRouterKNNAdapter, LLMRouterMLPAdapter, LLMRouterSVMAdapter  # noqa: E402
from vorl_pipeline.router.backend.llmrouter.config import KNNConfig, MLPConfig, SVMConfig  # noqa: E402
from vorl_pipeline.router.schema import RouterOutput  # noqa: E402
from vorl_pipeline.steps.component_step import ComponentStep  # noqa: E402
from vorl_pipeline.steps.conditional_step import ConditionalStep  # noqa: E402
from vorl_pipeline.steps.parallel_step import ParallelStep  # noqa: E402
from vorl_pipeline.steps.state_operator_step import StateOperatorStep  # noqa: E402
from vorl_pipeline.steps.subgraph_step import SubgraphStep  # noqa: E402
from vorl_pipeline.steps.try_catch_step import TryCatchStep  # noqa: E402

ROUTES = {"a", "b", "general"}
POINTS, LABELS = [[0.0, 0.0], [1.0, 0.0], [10.0, 0.0], [11.0, 0.0]], ["a", "a", "b", "b"]
IMAGE = b"\x89PNG\r\n\x1a\n"
REFUSAL = (
    "Classifier routing failed: Non-str input requires an embedding invoker. Pass an embedding invoker and retry.. "
    "Falling back to default route: general."
)


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    directory = tmp_path_factory.mktemp("models")
    return {
        "knn": write_pickle(directory / "knn.pkl", KNeighborsClassifier(1).fit(POINTS, LABELS)),
        "svm": write_pickle(directory / "svm.pkl", SVC(kernel="linear").fit(POINTS, LABELS)),
        "mlp": write_torch_mlp(directory / "mlp.pt", POINTS, [0, 0, 1, 1]),
    }


ADAPTERS = {
    "knn": lambda path: LLMRouterKNNAdapter(path, KNNConfig(num_classes=2)),
    "svm": lambda path: LLMRouterSVMAdapter(path, SVMConfig(num_classes=2)),
    "mlp": lambda path: LLMRouterMLPAdapter(
        path, MLPConfig(num_classes=2, input_dim=2, idx_to_model={0: "a", 1: "b"}, hidden_layer_sizes=[8])
    ),
}


def router_over(models, kind, output_analytics=False):
    router = ClassifierRouter(ADAPTERS[kind](models[kind]), "general", ROUTES)
    router.output_analytics = output_analytics
    return router


def warnings_of(caplog):
    return [record.getMessage() for record in caplog.records if record.name == "ClassifierRouter"]


@pytest.mark.parametrize("kind", list(ADAPTERS))
async def test_a_refused_input_gives_the_default_route_on_every_entry(models, kind, caplog):
    router = router_over(models, kind)
    with caplog.at_level(logging.WARNING, logger="ClassifierRouter"):
        assert await router.route(IMAGE) == "general"
        assert await router.route(IMAGE, output_analytics=True) == RouterOutput(route="general")
        assert await router.run(source=IMAGE, route_filter={"a", "general"}) == "general"
    assert warnings_of(caplog) == [REFUSAL] * 3


class State(TypedDict, total=False):
    image: bytes
    route: str
    trail: Annotated[list, operator.add]


def say(name):
    return StateOperatorStep(name, input_states=[], output_state="trail", operation=lambda inputs: [name])


def routing(router):
    return [ComponentStep("route_image", router, output_state="route", input_map={"source": "image"}), say("routed")]


POSITIONS = {
    "top": lambda steps: steps,
    "if_branch": lambda steps: [ConditionalStep("p", {"yes": steps, "no": say("p_no")}, lambda data: "yes")],
    "try_body": lambda steps: [TryCatchStep("p", steps, fallback=say("p_caught"))],
    "squashed_branch": lambda steps: [ParallelStep("p", [steps, say("p_beside")], squash=True)],
    "nested": lambda steps: [SubgraphStep("p", Pipeline(steps, state_type=State))],
}


@pytest.mark.parametrize("position", list(POSITIONS))
@pytest.mark.parametrize("output_analytics", [False, True], ids=["route", "analytics"])
async def test_a_router_step_falls_back_wherever_it_stands(models, position, output_analytics, saver, caplog):
    router = router_over(models, "knn", output_analytics)
    pipeline = Pipeline([*POSITIONS[position](routing(router)), say("after")], state_type=State, checkpointer=saver)
    with caplog.at_level(logging.WARNING, logger="ClassifierRouter"):
        result = await pipeline.invoke({"image": IMAGE, "trail": []}, thread_id=position)
    assert result["route"] == "general"
    assert "routed" in result["trail"] and "p_caught" not in result["trail"] and result["trail"][-1] == "after"
    assert warnings_of(caplog) == [REFUSAL]
