"""Classifier routing of real sentences: KNN, SVM and MLP models trained on a few labelled sentences
embedded with the offline MiniLM invoker, routing held-out paraphrases through ClassifierRouter and
SemanticRouter.knn."""

import asyncio
import warnings

import numpy as np
import pytest
from classifier_fakes import no_outside_connections, write_pickle, write_torch_mlp  # noqa: F401

pytest.importorskip("llmrouter")
pytest.importorskip("torch")
minilm = pytest.importorskip("vorl_inference.em_invoker.minilm_em_invoker")
from sklearn.calibration import CalibratedClassifierCV  # noqa: E402
from sklearn.neighbors import KNeighborsClassifier  # noqa: E402
from sklearn.neural_network import MLPClassifier  # noqa: E402
from sklearn.svm import SVC  # noqa: E402

from vorl_pipeline.router import ClassifierRouter  # noqa: E402
from vorl_pipeline.router.backend.llmrouter import LLMRouterKNNAdapter  # noqa: E402
from vorl_pipeline.router.backend.llmrouter.config import KNNConfig, MLPConfig, SVMConfig  # noqa: E402

TRAINING = {
    "billing": [
        "I was charged twice for my subscription",
        "How do I get a refund for my last payment?",
        "My invoice shows the wrong amount",
        "Update the credit card used for billing",
        "Why did my monthly price go up?",
    ],
    "technical": [
        "The app crashes every time I open it",
        "I get an error message when uploading a file",
        "The website will not load on my phone",
        "Sync stopped working after the update",
        "The program freezes when I click save",
    ],
    "shipping": [
        "Where is my package?",
        "My order has not arrived yet",
        "Can you deliver to a different address?",
        "How long does shipping take to Canada?",
        "The parcel tracking number does not work",
    ],
    "account": [
        "I forgot my password",
        "How do I change the email on my profile?",
        "Please delete my account",
        "I cannot sign in to my account",
        "Enable two-factor authentication for my login",
    ],
}
HELD_OUT = {
    "I need my money back for a duplicate charge": "billing",
    "The application keeps crashing on startup": "technical",
    "When will my delivery arrive?": "shipping",
    "I can't remember my login password": "account",
}
ROUTES = set(TRAINING) | {"general"}
INDEX_OF = {route: index for index, route in enumerate(TRAINING)}


@pytest.fixture(scope="module")
def invoker():
    return minilm.MiniLMEMInvoker()


@pytest.fixture(scope="module")
def trained(invoker, tmp_path_factory):
    directory = tmp_path_factory.mktemp("minilm_models")
    texts = [text for examples in TRAINING.values() for text in examples]
    labels = [route for route, examples in TRAINING.items() for _ in examples]
    embeddings = invoker.encode(texts).astype(np.float64).tolist()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        probability_svc = SVC(kernel="linear", probability=True, random_state=0).fit(embeddings, labels)
    return {
        "knn": write_pickle(directory / "knn.pkl", KNeighborsClassifier(3, metric="cosine").fit(embeddings, labels)),
        "svc": write_pickle(directory / "svc.pkl", SVC(kernel="linear").fit(embeddings, labels)),
        "svc_probability": write_pickle(directory / "svc_p.pkl", probability_svc),
        "svc_calibrated": write_pickle(
            directory / "svc_c.pkl",
            CalibratedClassifierCV(SVC(kernel="linear"), cv=5, ensemble=False).fit(embeddings, labels),
        ),
        "mlp_sklearn": write_pickle(
            directory / "mlp.pkl", MLPClassifier((32,), max_iter=2000, random_state=0).fit(embeddings, labels)
        ),
        "mlp_torch": write_torch_mlp(directory / "mlp.pt", embeddings, [INDEX_OF[label] for label in labels], (32,)),
    }


def mlp_config(threshold=0.0):
    return MLPConfig(
        num_classes=len(TRAINING), input_dim=384, idx_to_model={i: r for r, i in INDEX_OF.items()},
        hidden_layer_sizes=[32], threshold=threshold,
    )


ROUTERS = {
    "KNN": lambda models, invoker: ClassifierRouter(
        LLMRouterKNNAdapter(models["knn"], KNNConfig(num_classes=4, threshold=0.6), invoker), "general", ROUTES
    ),
    "SVM": lambda models, invoker: ClassifierRouter.svm(models["svc"], "general", ROUTES, SVMConfig(num_classes=4), invoker),
    "SVM with probabilities": lambda models, invoker: ClassifierRouter.svm(
        models["svc_probability"], "general", ROUTES, SVMConfig(num_classes=4, threshold=0.3), invoker
    ),
    "calibrated SVM": lambda models, invoker: ClassifierRouter.svm(
        models["svc_calibrated"], "general", ROUTES, SVMConfig(num_classes=4, threshold=0.3), invoker
    ),
    "MLP estimator": lambda models, invoker: ClassifierRouter.mlp(models["mlp_sklearn"], "general", ROUTES, mlp_config(0.3), invoker),
    "MLP network": lambda models, invoker: ClassifierRouter.mlp(models["mlp_torch"], "general", ROUTES, mlp_config(), invoker),
    "MLP network, threshold": lambda models, invoker: ClassifierRouter.mlp(
        models["mlp_torch"], "general", ROUTES, mlp_config(0.3), invoker
    ),
}


@pytest.mark.parametrize("kind", list(ROUTERS))
async def test_held_out_paraphrases_reach_their_routes(trained, invoker, kind):
    router = ROUTERS[kind](trained, invoker)
    routes = await asyncio.gather(*(router.route(text) for text in HELD_OUT))
    assert routes == list(HELD_OUT.values())


async def test_semantic_router_knn_routes_real_sentences(trained, invoker):
    semantic_router = pytest.importorskip("vorl_pipeline.router.semantic_router")
    router = semantic_router.SemanticRouter.knn(
        "general", ROUTES, model_path=trained["knn"], config=KNNConfig(num_classes=4, threshold=0.6), encoder=invoker
    )
    assert isinstance(router.backend, LLMRouterKNNAdapter)
    await router.embed_routes()  # nothing to embed ahead for a trained model
    assert [await router.route(text) for text in HELD_OUT] == list(HELD_OUT.values())
    assert await router.route("I was charged twice for my subscription", {"technical", "general"}) == "general"
