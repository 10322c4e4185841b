"""KNN, SVM and MLP classifier adapters over real LLMRouter shells and scikit-learn / PyTorch models
that the tests train and write, with hand-set embeddings (exact thresholds, ties) and the library's
text embedding over a tiny local Longformer."""

import asyncio
import logging
import math
import os
import pickle
import threading
import warnings
from unittest import mock

import numpy as np
import pytest
from classifier_fakes import VectorInvoker, no_outside_connections, tiny_longformer, write_pickle, write_torch_mlp  # noqa: F401

pytest.importorskip("llmrouter")
torch = pytest.importorskip("torch")
from sklearn.calibration import CalibratedClassifierCV  # noqa: E402
from sklearn.neighbors import KNeighborsClassifier  # noqa: E402
from sklearn.neural_network import MLPClassifier  # noqa: E402
from sklearn.svm import SVC  # noqa: E402

import llmrouter.utils  # noqa: E402
from llmrouter.models.knnrouter.router import KNNRouter  # noqa: E402
from llmrouter.models.mlprouter.router import MLPClassifierNN, MLPRouter  # noqa: E402
from llmrouter.models.svmrouter.router import SVMRouter  # noqa: E402
from vorl_inference.em_invoker.em_invoker import BaseEMInvoker  # noqa: E402
from vorl_pipeline.exceptions import PipelineNotImplementedError, PipelineValueError, RouterProviderError  # noqa: E402
from vorl_pipeline.router import ClassifierRouter  # noqa: E402
from vorl_pipeline.router.backend.llmrouter import LLMRouterKNNAdapter, LLMRouterMLPAdapter, LLMRouterSVMAdapter  # noqa: E402
from vorl_pipeline.router.backend.llmrouter.classifier.llmrouter_adapter import LLMRouterBaseAdapter  # noqa: E402
from vorl_pipeline.router.backend.llmrouter.classifier.mlp_adapter import MLPModelType  # noqa: E402
from vorl_pipeline.router.backend.llmrouter.config import KNNConfig, MLPConfig, SVMConfig  # noqa: E402
from vorl_pipeline.router.schema import FallbackReason, RouterOutput  # noqa: E402

# Two routes on a line: "a" around 0..4, "b" around 8..12 (for KNN one "b" point sits at 3).
CLUSTERS = [[x / 2, 0.0] for x in range(9)] + [[8 + x / 2, 0.0] for x in range(9)]
CLUSTER_LABELS = ["a"] * 9 + ["b"] * 9
VECTORS = {
    "mostly a": [1.4, 0.0],
    "surely b": [10.5, 0.0],
    "between": [1.0, 0.0],
    "wrong width": [1.0, 0.0, 0.0],
    b"\x89PNG image": [10.0, 0.0],
    "nothing": None,
}
ROUTES = {"a", "b", "general"}


@pytest.fixture
def invoker():
    return VectorInvoker(VECTORS)


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """Model files: KNN (k=4: 'mostly a' gets 3 of 4 neighbours), tie KNN, SVC without and with
    probabilities, a numeric-label KNN, an MLP estimator and a PyTorch MLP."""
    directory = tmp_path_factory.mktemp("models")
    knn_points = [[0.0, 0.0], [1.0, 0.0], [2.0, 0.0], [3.0, 0.0], [10.0, 0.0], [11.0, 0.0], [12.0, 0.0]]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # SVC(probability=True) is deprecated from 1.9 on
        probability_svc = SVC(kernel="linear", probability=True, random_state=0).fit(CLUSTERS, CLUSTER_LABELS)
    return {
        "knn": write_pickle(directory / "knn.pkl", KNeighborsClassifier(4).fit(knn_points, ["a"] * 3 + ["b"] * 4)),
        "tie": write_pickle(directory / "tie.pkl", KNeighborsClassifier(2).fit([[0.0, 0.0], [2.0, 0.0]], ["a", "b"])),
        "numeric": write_pickle(directory / "numeric.pkl", KNeighborsClassifier(1).fit([[0.0, 0.0], [10.0, 0.0]], [3, 7])),
        "svc": write_pickle(directory / "svc.pkl", SVC(kernel="linear").fit(CLUSTERS, CLUSTER_LABELS)),
        "svc_numeric": write_pickle(directory / "svc_numeric.pkl", SVC(kernel="linear").fit(CLUSTERS, [3] * 9 + [7] * 9)),
        "svc_probability": write_pickle(directory / "svc_probability.pkl", probability_svc),
        "svc_calibrated": write_pickle(
            directory / "svc_calibrated.pkl",
            CalibratedClassifierCV(SVC(kernel="linear"), cv=3, ensemble=False).fit(CLUSTERS, CLUSTER_LABELS),
        ),
        "mlp_sklearn": write_pickle(
            directory / "mlp.pkl",
            MLPClassifier((8,), max_iter=2000, random_state=0).fit(CLUSTERS, CLUSTER_LABELS),
        ),
        "mlp_torch": write_torch_mlp(directory / "mlp.pt", CLUSTERS, [0] * 9 + [1] * 9),
    }


def mlp_config(**changes):
    fields = {"num_classes": 2, "input_dim": 2, "idx_to_model": {0: "a", 1: "b"}, "hidden_layer_sizes": [8]}
    return MLPConfig(**{**fields, **changes})


ESTIMATOR_ADAPTERS = [(LLMRouterKNNAdapter, KNNConfig, "knn"), (LLMRouterSVMAdapter, SVMConfig, "svc")]


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize(("adapter_class", "config_class", "model"), ESTIMATOR_ADAPTERS)
def test_estimator_shell_is_built_without_the_library_constructor(models, adapter_class, config_class, model, monkeypatch):
    shell_class = KNNRouter if adapter_class is LLMRouterKNNAdapter else SVMRouter
    monkeypatch.setattr(shell_class, "__init__", lambda *a, **k: pytest.fail("the library constructor ran"))
    monkeypatch.chdir(os.path.dirname(models[model]))
    adapter = adapter_class(os.path.basename(models[model]), config_class(num_classes=2))
    shell = adapter.router
    field = "knn_model" if adapter_class is LLMRouterKNNAdapter else "svm_model"
    assert type(shell) is shell_class
    assert list(vars(shell)) == ["cfg", "load_model_path", "num_classes", field]
    # relative paths are made absolute once: the library resolves them against its own directory
    assert shell.cfg == {"model_path": {"load_model_path": models[model]}} and shell.load_model_path == models[model]
    assert shell.num_classes == 2 and adapter._model is vars(shell)[field]
    assert adapter._logger.name == adapter_class.__name__ and adapter.encoder is None


@pytest.mark.parametrize(("adapter_class", "config_class", "model"), ESTIMATOR_ADAPTERS)
def test_the_model_is_read_once_at_construction_and_kept(models, adapter_class, config_class, model, monkeypatch, invoker):
    loads = []
    real_load = llmrouter.utils.load_model
    monkeypatch.setattr(llmrouter.utils, "load_model", lambda path: loads.append(path) or real_load(path))
    adapter = adapter_class(models[model], config_class(num_classes=2), encoder=invoker)
    estimator = adapter._model
    setattr(adapter.router, "knn_model" if adapter_class is LLMRouterKNNAdapter else "svm_model", None)
    assert adapter._model is estimator  # the cached estimator, not the shell's field


@pytest.mark.parametrize("adapter_class", [LLMRouterKNNAdapter, LLMRouterSVMAdapter, LLMRouterMLPAdapter])
def test_missing_model_file_or_directory(adapter_class, tmp_path, monkeypatch):
    config = mlp_config() if adapter_class is LLMRouterMLPAdapter else KNNConfig(num_classes=2)
    monkeypatch.setattr(adapter_class, "_build_router", lambda *a: pytest.fail("built a router without a model"))
    for path in (str(tmp_path / "absent.pkl"), str(tmp_path)):
        with pytest.raises(FileNotFoundError) as raised:
            adapter_class(path, config)
        assert str(raised.value) == f"Model file not found at path: {path}. Check the model path and retry."


@pytest.mark.parametrize("adapter_class", [LLMRouterKNNAdapter, LLMRouterSVMAdapter, LLMRouterMLPAdapter])
def test_a_missing_library_is_reported_before_the_model_file(adapter_class, tmp_path, monkeypatch):
    import vorl_core.utils.imports as imports

    monkeypatch.setattr(imports, "_is_importable", lambda name: name != "llmrouter")
    with pytest.raises(ImportError, match="'llmrouter'"):
        adapter_class(str(tmp_path / "absent.pkl"), KNNConfig(num_classes=2))


def test_the_base_and_incomplete_subclasses_are_abstract(models):
    with pytest.raises(TypeError):
        LLMRouterBaseAdapter(models["knn"], KNNConfig(num_classes=2))

    class NoPrediction(LLMRouterBaseAdapter):
        def _build_router(self, model_path, config):
            return None

    with pytest.raises(TypeError):
        NoPrediction(models["knn"], KNNConfig(num_classes=2))


# ---------------------------------------------------------------- KNN and SVM with hand-set vectors


@pytest.mark.parametrize(
    ("threshold", "route", "debug"),
    [
        (0.0, "a", None),
        (0.75, "a", None),  # equality passes
        (0.76, None, "KNN score 0.750 below threshold 0.760, returning None"),
        (0.25, "a", None),
    ],
)
async def test_knn_threshold(models, invoker, caplog, threshold, route, debug):
    adapter = LLMRouterKNNAdapter(models["knn"], KNNConfig(num_classes=2, threshold=threshold), invoker)
    with caplog.at_level(logging.DEBUG, logger="LLMRouterKNNAdapter"):
        assert await adapter.route("mostly a") == route
    lines = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    assert lines == ([debug] if debug else [])


async def test_knn_debug_line_formats_three_decimals(models, invoker, caplog):
    adapter = LLMRouterKNNAdapter(models["tie"], KNNConfig(num_classes=2, threshold=0.6), invoker)
    with caplog.at_level(logging.DEBUG, logger="LLMRouterKNNAdapter"):
        assert await adapter.route("between") is None
    assert caplog.records[0].getMessage() == "KNN score 0.500 below threshold 0.600, returning None"


@pytest.mark.parametrize("threshold", [0.0, 0.5])
async def test_ties_go_to_the_first_class(models, invoker, threshold):
    adapter = LLMRouterKNNAdapter(models["tie"], KNNConfig(num_classes=2, threshold=threshold), invoker)
    assert await adapter.route("between") == "a"


@pytest.mark.parametrize(("model", "config_class"), [("numeric", KNNConfig), ("svc_numeric", SVMConfig)])
@pytest.mark.parametrize("threshold", [0.0, 0.5])
async def test_labels_are_always_text(models, invoker, model, config_class, threshold):
    adapter_class = LLMRouterKNNAdapter if config_class is KNNConfig else LLMRouterSVMAdapter
    adapter = adapter_class(models[model], config_class(num_classes=2, threshold=threshold), invoker)
    assert await adapter.route("surely b") == "7"
    assert await adapter.route("mostly a") == "3"


async def test_svm_without_probabilities_ignores_the_threshold(models, invoker, caplog):
    adapter = LLMRouterSVMAdapter(models["svc"], SVMConfig(num_classes=2, threshold=0.99), invoker)
    with caplog.at_level(logging.DEBUG, logger="LLMRouterSVMAdapter"):
        assert await adapter.route("mostly a") == "a"
        assert await adapter.route("surely b") == "b"
    assert [r.getMessage() for r in caplog.records] == ["SVM model does not support predict_proba; skipping threshold check."] * 2


@pytest.mark.parametrize("model", ["svc_probability", "svc_calibrated"])
async def test_svm_with_probabilities_at_and_below_the_threshold(models, invoker, caplog, model):
    probe = LLMRouterSVMAdapter(models[model], SVMConfig(num_classes=2), invoker)
    score = float(probe._model.predict_proba([VECTORS["mostly a"]])[0].max())
    at = LLMRouterSVMAdapter(models[model], SVMConfig(num_classes=2, threshold=score), invoker)
    above = LLMRouterSVMAdapter(models[model], SVMConfig(num_classes=2, threshold=math.nextafter(score, 1.0)), invoker)
    assert await at.route("mostly a") == "a"
    with caplog.at_level(logging.DEBUG, logger="LLMRouterSVMAdapter"):
        assert await above.route("mostly a") is None
    threshold_text = f"{math.nextafter(score, 1.0):.3f}"
    assert caplog.records[0].getMessage() == f"SVM score {score:.3f} below threshold {threshold_text}, returning None."


@pytest.mark.parametrize(("adapter_class", "config_class", "model"), ESTIMATOR_ADAPTERS)
async def test_bytes_and_attachments_go_to_the_invoker(models, invoker, adapter_class, config_class, model):
    from vorl_inference.schema import Attachment

    adapter = adapter_class(models[model], config_class(num_classes=2), invoker)
    assert await adapter.route(b"\x89PNG image") == "b"
    attachment = Attachment.from_bytes(b"\x89PNG image")
    assert await adapter.route(attachment) == "b"
    assert isinstance(invoker.inputs[0], Attachment) and invoker.inputs[0].data == b"\x89PNG image"
    assert invoker.inputs[1] is attachment


@pytest.mark.parametrize(("adapter_class", "config_class", "model"), ESTIMATOR_ADAPTERS)
async def test_route_filter_and_no_embedding(models, invoker, caplog, adapter_class, config_class, model):
    adapter = adapter_class(models[model], config_class(num_classes=2), invoker)
    with caplog.at_level(logging.WARNING, logger=adapter_class.__name__):
        assert await adapter.route("surely b", route_filter={"a"}) is None
        assert await adapter.route("surely b", route_filter=set(), ignored=True) == "b"
        assert await adapter.route("nothing") is None
    assert [r.getMessage() for r in caplog.records] == ["Route 'b' not in filter {'a'}.", "Routing returned no result."]


@pytest.mark.parametrize(("adapter_class", "config_class", "model"), ESTIMATOR_ADAPTERS)
async def test_non_text_without_an_encoder_is_refused_unconverted(models, adapter_class, config_class, model):
    adapter = adapter_class(models[model], config_class(num_classes=2))
    with pytest.raises(PipelineValueError) as raised:
        await adapter.route(b"\x89PNG image")
    assert str(raised.value) == "Non-str input requires an embedding invoker. Pass an embedding invoker and retry."


@pytest.mark.parametrize(("adapter_class", "config_class", "model"), ESTIMATOR_ADAPTERS)
@pytest.mark.parametrize("threshold", [0.0, 0.5])
async def test_model_failures_become_router_provider_errors(models, invoker, adapter_class, config_class, model, threshold):
    adapter = adapter_class(models[model], config_class(num_classes=2, threshold=threshold), invoker)
    with pytest.raises(RouterProviderError) as raised:
        await adapter.route("wrong width")
    assert isinstance(raised.value.__cause__, ValueError)
    assert raised.value.debug_info.class_name == adapter_class.__name__
    assert raised.value.debug_info.error_type == "ValueError"


async def test_invoker_failures_become_router_provider_errors(models):
    class BrokenInvoker(BaseEMInvoker):
        async def _invoke(self, contents):
            raise ConnectionError("embedding service down")

    adapter = LLMRouterKNNAdapter(models["knn"], KNNConfig(num_classes=2), BrokenInvoker())
    with pytest.raises(RouterProviderError, match="Routing failed. Check the router configuration") as raised:
        await adapter.route("mostly a")
    assert isinstance(raised.value.__cause__, ConnectionError)
    info = raised.value.debug_info
    assert (info.error_type, info.original_message) == ("ConnectionError", "embedding service down")
    assert "ConnectionError: embedding service down" in info.traceback


async def test_a_subclass_without_a_model_fails_at_every_call(models, invoker):
    class Modelless(LLMRouterBaseAdapter):
        def _build_router(self, model_path, config):
            return None

        async def _predict_with_threshold(self, embedding):
            return None

    adapter = Modelless(models["knn"], KNNConfig(num_classes=2), invoker)
    for _ in range(2):
        with pytest.raises(PipelineNotImplementedError, match="Subclass doesn't implement the _model property"):
            await adapter.route("mostly a")


def defining_class(cls, name):
    return next(klass for klass in cls.__mro__ if name in vars(klass))


@pytest.mark.parametrize("replaced_on", ["subclass", "defining class"])
@pytest.mark.parametrize("hook", ["_get_embedding", "_predict"])
async def test_a_replaced_hook_of_the_encoder_path_takes_every_call(models, invoker, hook, replaced_on):
    calls = []
    base_hook = getattr(LLMRouterSVMAdapter, hook)

    async def recorded(self, *args):
        calls.append(args)
        return await base_hook(self, *args)

    texts = ("mostly a", "surely b", "mostly a")
    if replaced_on == "defining class":
        adapter = LLMRouterSVMAdapter(models["svc"], SVMConfig(num_classes=2), invoker)
        with mock.patch.object(defining_class(LLMRouterSVMAdapter, hook), hook, recorded):
            assert [await adapter.route(text) for text in texts] == ["a", "b", "a"]
        assert [await adapter.route(text) for text in texts] == ["a", "b", "a"]  # the own hook again
        assert len(calls) == 3
        return
    adapter = type("Recorded", (LLMRouterSVMAdapter,), {hook: recorded})(models["svc"], SVMConfig(num_classes=2), invoker)
    assert [await adapter.route(text) for text in texts] == ["a", "b", "a"]
    assert len(calls) == 3


THRESHOLD_HOOKS = [
    (LLMRouterKNNAdapter, KNNConfig, "knn", "_predict_with_threshold"),
    (LLMRouterSVMAdapter, SVMConfig, "svc_probability", "_predict_with_threshold"),
    (LLMRouterSVMAdapter, SVMConfig, "svc", "_predict_with_threshold"),
    (LLMRouterSVMAdapter, SVMConfig, "svc_probability", "_route_with_encoder"),
    (LLMRouterMLPAdapter, mlp_config, "mlp_torch", "_predict_with_threshold"),
    (LLMRouterMLPAdapter, mlp_config, "mlp_sklearn", "_predict_with_threshold"),
    (LLMRouterMLPAdapter, mlp_config, "mlp_sklearn", "_predict_with_threshold_from_sklearn_model"),
]


@pytest.mark.parametrize(("adapter_class", "config", "model", "hook"), THRESHOLD_HOOKS)
@pytest.mark.parametrize("replaced_on", ["subclass", "instance", "attribute lookup", "defining class"])
async def test_a_replaced_hook_of_the_threshold_path_takes_every_call(models, invoker, adapter_class, config, model, hook, replaced_on):
    calls = []
    base_hook = getattr(adapter_class, hook)

    async def recorded(self, *args):
        calls.append(args)
        return await base_hook(self, *args)

    arguments = (models[model], config(num_classes=2, threshold=0.2), invoker)
    if replaced_on == "defining class":
        adapter = adapter_class(*arguments)
        with mock.patch.object(defining_class(adapter_class, hook), hook, recorded):
            assert [await adapter.route(text) for text in ("mostly a", "surely b", "mostly a")] == ["a", "b", "a"]
        assert [await adapter.route(text) for text in ("mostly a", "surely b")] == ["a", "b"]  # the own hook again
        assert len(calls) == 3
        return
    if replaced_on == "subclass":
        adapter = type("Recorded", (adapter_class,), {hook: recorded})(*arguments)
    elif replaced_on == "attribute lookup":
        def looked_up(self, name):
            found = object.__getattribute__(self, name)
            return recorded.__get__(self) if name == hook else found

        adapter = type("Recorded", (adapter_class,), {"__getattribute__": looked_up})(*arguments)
    else:
        adapter = adapter_class(*arguments)
        setattr(adapter, hook, recorded.__get__(adapter))
    assert [await adapter.route(text) for text in ("mostly a", "surely b", "mostly a")] == ["a", "b", "a"]
    assert len(calls) == 3


async def test_cancellation_passes_through(models):
    class SlowInvoker(BaseEMInvoker):
        async def _invoke(self, contents):
            await asyncio.sleep(10)

    adapter = LLMRouterKNNAdapter(models["knn"], KNNConfig(num_classes=2), SlowInvoker())
    task = asyncio.ensure_future(adapter.route("mostly a"))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


# ---------------------------------------------------------------- MLP


@pytest.mark.parametrize("model", ["mlp_torch", "mlp_sklearn"])
@pytest.mark.parametrize("threshold", [0.0, 0.3])
async def test_mlp_routes_both_model_kinds(models, invoker, model, threshold):
    adapter = LLMRouterMLPAdapter(models[model], mlp_config(threshold=threshold), invoker)
    assert adapter.model is None and adapter.model_type is None
    assert await adapter.route("mostly a") == "a"
    assert await adapter.route(b"\x89PNG image") == "b"
    assert adapter.model_type == (MLPModelType.PYTORCH if model == "mlp_torch" else MLPModelType.SKLEARN)


def test_mlp_shell_fields(models, monkeypatch):
    monkeypatch.setattr(MLPRouter, "__init__", lambda *a, **k: pytest.fail("the library constructor ran"))
    config = mlp_config(idx_to_model={0: "a", 1: "b", 2: "a"}, hyperparameters={"lr": 0.1})
    adapter = LLMRouterMLPAdapter(models["mlp_torch"], config, device="cpu", hyperparameters={"epochs": 3})
    shell = adapter.router
    assert list(vars(shell)) == ["cfg", "load_model_path", "hparam", "idx_to_model", "model_to_idx", "num_classes", "input_dim"]
    assert shell.cfg == {
        "model_path": {"load_model_path": models["mlp_torch"]},
        "hparam": {"hidden_layer_sizes": [8], "activation": "relu", "lr": 0.1, "epochs": 3},
    }
    assert shell.hparam is shell.cfg["hparam"] and shell.idx_to_model is config.idx_to_model
    assert shell.model_to_idx == {"a": 2, "b": 1}
    assert (shell.num_classes, shell.input_dim, adapter.device) == (2, 2, "cpu")
    with pytest.raises(PipelineValueError, match="Cannot override reserved hyperparameter keys"):
        LLMRouterMLPAdapter(models["mlp_torch"], config, hyperparameters={"activation": "tanh"})


@pytest.mark.parametrize("model", ["mlp_torch", "mlp_sklearn"])
async def test_mlp_threshold_at_equality(models, invoker, model):
    probe = LLMRouterMLPAdapter(models[model], mlp_config(threshold=0.1), invoker)
    await probe.route("mostly a")
    if probe.model_type == MLPModelType.PYTORCH:
        with torch.no_grad():
            score = float(torch.softmax(probe.model(torch.tensor([VECTORS["mostly a"]])), dim=-1).max().item())
    else:
        # the adapter hands the estimator the embedding as float32, as the network gets it
        score = float(probe.model.predict_proba(np.array([VECTORS["mostly a"]], dtype=np.float32))[0].max())
    assert await LLMRouterMLPAdapter(models[model], mlp_config(threshold=score), invoker).route("mostly a") == "a"
    above = LLMRouterMLPAdapter(models[model], mlp_config(threshold=math.nextafter(score, 1.0)), invoker)
    assert await above.route("mostly a") is None


class DroppingNetwork(torch.nn.Module):
    """A network whose dropout, in training mode, drops most of its input: routes only in evaluation mode."""

    def __init__(self):
        super().__init__()
        self.inner = torch.nn.Sequential(torch.nn.Dropout(0.9), torch.nn.Linear(2, 2))
        with torch.no_grad():
            self.inner[1].weight.copy_(torch.tensor([[-1.0, 0.0], [1.0, 0.0]]))
            self.inner[1].bias.copy_(torch.tensor([8.0, -8.0]))
        self.evaluations = 0

    def forward(self, x):
        return self.inner(x)

    def predict(self, x):
        return self.forward(x).argmax(-1)


class CountingEvaluations(DroppingNetwork):
    def eval(self):
        self.evaluations += 1
        return super().eval()


def put_in_training(network):
    network.train()


def put_dropout_in_training(network):
    network.inner[0].train()


@pytest.mark.parametrize(
    ("network_class", "between_calls"),
    [
        (DroppingNetwork, None),  # the replaced loader hands over a network in training mode
        (DroppingNetwork, put_in_training),
        (DroppingNetwork, put_dropout_in_training),
        (CountingEvaluations, None),
    ],
)
async def test_each_thresholded_forward_pass_runs_in_evaluation_mode(models, invoker, network_class, between_calls):
    torch.manual_seed(0)
    network = network_class()

    class ReplacedLoader(LLMRouterMLPAdapter):
        async def _load_model(self):
            if self.model is None:
                self.model, self.model_type = network, MLPModelType.PYTORCH

    adapter = ReplacedLoader(models["mlp_torch"], mlp_config(threshold=0.6), invoker)
    answers = []
    for _ in range(20):
        answers.append(await adapter.route("surely b"))
        if between_calls:
            between_calls(network)
    assert answers == ["b"] * 20
    if network_class is CountingEvaluations:
        assert network.evaluations == 20


@pytest.mark.parametrize(
    ("hook", "threshold"),
    [
        ("_prepare_for_inference", 0.0),
        ("_prepare_for_inference", 0.2),
        ("_load_model", 0.0),
        ("_load_model", 0.2),
        ("_predict_with_threshold_from_torch_model", 0.2),
    ],
)
async def test_a_subclass_hook_of_the_mlp_prediction_takes_every_call(models, invoker, hook, threshold):
    calls = []
    base_hook = getattr(LLMRouterMLPAdapter, hook)

    async def recorded(self, *args):
        calls.append(args)
        return await base_hook(self, *args)

    adapter = type("Recorded", (LLMRouterMLPAdapter,), {hook: recorded})(models["mlp_torch"], mlp_config(threshold=threshold), invoker)
    assert [await adapter.route(text) for text in ("mostly a", "surely b", "mostly a")] == ["a", "b", "a"]
    assert len(calls) == 3


async def test_one_lazy_load_under_fifty_concurrent_calls(models, invoker):
    adapter = LLMRouterMLPAdapter(models["mlp_torch"], mlp_config(threshold=0.2), invoker)
    loads = []
    real_load = adapter.router._load_mlp_model

    def slow_load(device):
        loads.append(device)
        import time

        time.sleep(0.05)
        return real_load(device)

    adapter.router._load_mlp_model = slow_load
    shell_before = dict(vars(adapter.router))
    routes = await asyncio.gather(*(adapter.route("surely b" if i % 2 else "mostly a") for i in range(50)))
    assert routes == ["a", "b"] * 25
    assert loads == ["cpu"]
    assert vars(adapter.router) == shell_before  # the library shell is never changed by routing


async def test_a_failed_load_is_tried_again(models, invoker, tmp_path):
    broken = tmp_path / "mlp.pt"
    broken.write_bytes(b"not a model")
    adapter = LLMRouterMLPAdapter(str(broken), mlp_config(), invoker)
    with pytest.raises(RouterProviderError):
        await adapter.route("mostly a")
    assert adapter.model is None and adapter.model_type is None
    broken.write_bytes(open(models["mlp_torch"], "rb").read())
    assert await adapter.route("mostly a") == "a"


async def test_a_pickled_network_is_refused_by_the_weights_only_loader(invoker, tmp_path):
    torch.save(MLPClassifierNN(2, [8], 2), tmp_path / "whole.pt")  # a whole pickled module, not a state dict
    adapter = LLMRouterMLPAdapter(str(tmp_path / "whole.pt"), mlp_config(), invoker)
    with pytest.raises(RouterProviderError) as raised:
        await adapter.route("mostly a")
    assert isinstance(raised.value.__cause__, pickle.UnpicklingError) and adapter.model is None
    router = ClassifierRouter(adapter, "general", ROUTES)
    output = await router.route("mostly a", output_analytics=True)
    assert output == RouterOutput(route="general", fallback_reason=FallbackReason.INVOKE_ERROR)


async def test_mlp_index_without_a_route_and_loader_results(models, invoker):
    adapter = LLMRouterMLPAdapter(models["mlp_torch"], mlp_config(idx_to_model={0: "a"}), invoker)
    assert await adapter.route("surely b") is None  # class 1 has no route
    odd = LLMRouterMLPAdapter(models["mlp_torch"], mlp_config(), invoker)
    odd.router._load_mlp_model = lambda device: (object(),)
    with pytest.raises(RouterProviderError):
        await odd.route("mostly a")
    assert odd.model is None


@pytest.mark.parametrize("threshold", [0.0, 0.5])
async def test_the_input_tensor_goes_to_the_network_device(models, invoker, threshold):
    class Recording(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.weight = torch.nn.Parameter(torch.empty(2, device="meta"))
            self.devices = []

        def forward(self, x):
            self.devices.append(x.device)
            return torch.tensor([[0.0, 3.0]])

        def predict(self, x):
            self.devices.append(x.device)
            return torch.tensor([1])

    network = Recording()
    adapter = LLMRouterMLPAdapter(models["mlp_torch"], mlp_config(threshold=threshold), invoker)
    adapter.router._load_mlp_model = lambda device: (network, "pytorch")
    assert await adapter.route("mostly a") == "b"
    assert network.devices == [torch.device("meta")]


async def test_bad_invoker_output_is_a_provider_failure(models):
    adapter = LLMRouterMLPAdapter(models["mlp_torch"], mlp_config(), VectorInvoker({"rows": [[1.0], [2.0]]}))
    adapter.encoder.invoke = lambda content: asyncio.sleep(0, result=[[1.0, 0.0], [2.0, 0.0]])
    with pytest.raises(RouterProviderError) as raised:
        await adapter.route("rows")
    assert "Embedding must have shape [1, D]" in raised.value.debug_info.original_message


@pytest.mark.parametrize(
    "make_adapter",
    [
        lambda models, invoker: LLMRouterKNNAdapter(models["knn"], KNNConfig(num_classes=2), invoker),
        lambda models, invoker: LLMRouterSVMAdapter(models["svc"], SVMConfig(num_classes=2), invoker),
        lambda models, invoker: LLMRouterMLPAdapter(models["mlp_torch"], mlp_config(), invoker),
    ],
    ids=["knn", "svm", "mlp"],
)
@pytest.mark.parametrize("vector", [[], [[]]], ids=["empty", "empty-row"])
async def test_an_empty_vector_falls_back_alike_over_every_classifier(models, make_adapter, vector, caplog):
    router = ClassifierRouter(make_adapter(models, VectorInvoker({"void": vector})), "general", ROUTES)
    with caplog.at_level(logging.WARNING, logger="ClassifierRouter"):
        output = await router.route("void", output_analytics=True)
    assert output == RouterOutput(route="general", fallback_reason=FallbackReason.INVOKE_ERROR)
    assert [r.getMessage() for r in caplog.records if r.name == "ClassifierRouter"][0].startswith(
        "Classifier routing failed: "
    )


WORKER_CASES = [
    (LLMRouterKNNAdapter, KNNConfig, "knn", 0.0),
    (LLMRouterKNNAdapter, KNNConfig, "knn", 0.5),
    (LLMRouterSVMAdapter, SVMConfig, "svc", 0.0),
    (LLMRouterSVMAdapter, SVMConfig, "svc_probability", 0.5),
    (LLMRouterMLPAdapter, mlp_config, "mlp_torch", 0.0),
    (LLMRouterMLPAdapter, mlp_config, "mlp_torch", 0.3),
    (LLMRouterMLPAdapter, mlp_config, "mlp_sklearn", 0.0),
    (LLMRouterMLPAdapter, mlp_config, "mlp_sklearn", 0.3),
]


@pytest.mark.parametrize(("adapter_class", "config", "model", "threshold"), WORKER_CASES, ids=[f"{c[2]}-{c[3]}" for c in WORKER_CASES])
async def test_the_model_runs_in_a_worker_thread_with_the_call_s_own_input(models, invoker, adapter_class, config, model, threshold):
    """Concurrent calls each hand their own embedding to the model, which runs off the event loop's thread."""
    adapter = adapter_class(models[model], config(num_classes=2, threshold=threshold), invoker)
    await adapter.route("mostly a")  # loads a lazily loaded model
    estimator = adapter.model if isinstance(adapter, LLMRouterMLPAdapter) else adapter._model
    seen = []

    def recorded(method):
        def call(inputs, *args):
            seen.append((threading.get_ident(), np.asarray(inputs, dtype=np.float32).tolist()))
            return method(inputs, *args)

        return call

    names = ["forward"] if model == "mlp_torch" else ["predict", "predict_proba"]
    for name in names:
        if hasattr(estimator, name):
            setattr(estimator, name, recorded(getattr(estimator, name)))
    texts = ["mostly a", "surely b", "mostly a", "surely b"]
    assert await asyncio.gather(*(adapter.route(text) for text in texts)) == ["a", "b", "a", "b"]
    assert sorted(inputs for _, inputs in seen) == sorted(np.asarray([[VECTORS[t]] for t in texts], dtype=np.float32).tolist())
    assert threading.get_ident() not in {thread for thread, _ in seen}


# ---------------------------------------------------------------- the library's text embedding


@pytest.fixture(scope="module")
def builtin_models(tiny_longformer, tmp_path_factory):
    """Models trained on the tiny Longformer's embeddings of a few labelled sentences."""
    directory = tmp_path_factory.mktemp("builtin")
    sentences = {
        "refund my last order": "billing",
        "my invoice is wrong": "billing",
        "charge on my card twice": "billing",
        "the app crashes on start": "support",
        "cannot log in to my account": "support",
        "error when I upload a file": "support",
    }
    embeddings = [tiny_longformer(text) for text in sentences]
    labels = list(sentences.values())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return {
            "sentences": sentences,
            "embeddings": embeddings,
            "knn": write_pickle(directory / "knn.pkl", KNeighborsClassifier(1).fit(embeddings, labels)),
            "svc": write_pickle(directory / "svc.pkl", SVC(kernel="linear").fit(embeddings, labels)),
            "svc_probability": write_pickle(
                directory / "svc_p.pkl", SVC(kernel="linear", probability=True, random_state=0).fit(embeddings, labels)
            ),
            "mlp_torch": write_torch_mlp(directory / "mlp.pt", embeddings, [0 if label == "billing" else 1 for label in labels]),
            "mlp_sklearn": write_pickle(
                directory / "mlp.pkl", MLPClassifier((8,), max_iter=3000, random_state=0).fit(embeddings, labels)
            ),
        }


def builtin_mlp_config(threshold):
    return MLPConfig(num_classes=2, input_dim=32, idx_to_model={0: "billing", 1: "support"}, hidden_layer_sizes=[8], threshold=threshold)


@pytest.mark.parametrize("threshold", [0.0, 0.2])
@pytest.mark.parametrize(
    ("make", "model"),
    [
        (lambda path, t: LLMRouterKNNAdapter(path, KNNConfig(num_classes=2, threshold=t)), "knn"),
        (lambda path, t: LLMRouterSVMAdapter(path, SVMConfig(num_classes=2, threshold=t)), "svc"),
        (lambda path, t: LLMRouterSVMAdapter(path, SVMConfig(num_classes=2, threshold=t)), "svc_probability"),
        (lambda path, t: LLMRouterMLPAdapter(path, builtin_mlp_config(t)), "mlp_torch"),
        (lambda path, t: LLMRouterMLPAdapter(path, builtin_mlp_config(t)), "mlp_sklearn"),
    ],
)
async def test_text_without_an_encoder_uses_the_library_embedding_and_never_reloads(builtin_models, monkeypatch, make, model, threshold):
    loads = []
    real_load = llmrouter.utils.load_model

    def counting_load(path):
        loads.append(path)
        return real_load(path)

    monkeypatch.setattr(llmrouter.utils, "load_model", counting_load)
    monkeypatch.setattr("llmrouter.models.mlprouter.router.load_model", counting_load)
    for shell_class in (KNNRouter, SVMRouter, MLPRouter):
        monkeypatch.setattr(shell_class, "route_single", lambda *a: pytest.fail("route_single reloads the model"))
    adapter = make(builtin_models[model], threshold)
    sentences = list(builtin_models["sentences"])
    routes = await asyncio.gather(*(adapter.route(text) for text in sentences * 3))
    if model in ("knn", "svc"):  # both reproduce their training labels
        assert routes == list(builtin_models["sentences"].values()) * 3
    assert set(routes) <= {"billing", "support"}
    assert len(loads) == 1


# ---------------------------------------------------------------- ClassifierRouter factories


async def test_svm_factory(models, invoker):
    class Subclassed(ClassifierRouter):
        pass

    router = Subclassed.svm(models["svc"], "general", ROUTES, SVMConfig(num_classes=2), encoder=invoker)
    assert type(router) is Subclassed and isinstance(router.backend, LLMRouterSVMAdapter)
    assert router.backend.encoder is invoker
    assert await router.route("surely b") == "b"
    assert await router.route("surely b", {"a", "general"}) == "general"


async def test_mlp_factory(models, invoker):
    router = ClassifierRouter.mlp(
        model_path=models["mlp_torch"], default_route="general", valid_routes=ROUTES, config=mlp_config(),
        encoder=invoker, device="cpu", hyperparameters={"lr": 0.5},
    )
    assert isinstance(router.backend, LLMRouterMLPAdapter) and router.backend.router.hparam["lr"] == 0.5
    assert await router.route("mostly a") == "a"


async def test_router_over_a_knn_adapter(models, invoker):
    router = ClassifierRouter(LLMRouterKNNAdapter(models["knn"], KNNConfig(num_classes=2), invoker), "general", ROUTES)
    assert await router.route("mostly a", output_analytics=True) == RouterOutput(route="a")
    assert await router.route("nothing") == "general"


@pytest.mark.parametrize("replaced_on", ["subclass", "instance", "defining class"])
async def test_router_calls_a_replaced_adapter_route(models, invoker, replaced_on):
    calls = []

    async def route(*args, **kwargs):
        calls.append((args[-1], kwargs))
        return "b"

    if replaced_on == "subclass":
        adapter_class = type("Replaced", (LLMRouterKNNAdapter,), {"route": lambda self, source, **kw: route(source, **kw)})
        adapter = adapter_class(models["knn"], KNNConfig(num_classes=2), invoker)
    elif replaced_on == "instance":
        adapter = LLMRouterKNNAdapter(models["knn"], KNNConfig(num_classes=2), invoker)
        adapter.route = route
    else:
        adapter = LLMRouterKNNAdapter(models["knn"], KNNConfig(num_classes=2), invoker)
        router = ClassifierRouter(adapter, "general", ROUTES)
        with mock.patch.object(defining_class(LLMRouterKNNAdapter, "route"), "route", route):
            assert await router.route("mostly a", {"b", "general"}) == "b"
        assert await router.route("mostly a", {"b", "general"}) == "general"  # the adapter's own route again
        assert calls == [("mostly a", {"route_filter": {"b", "general"}})]
        return
    router = ClassifierRouter(adapter, "general", ROUTES)
    assert await router.route("mostly a", {"b", "general"}) == "b"
    assert calls == [("mostly a", {"route_filter": {"b", "general"}})]


def test_factory_errors_propagate_and_the_default_route_is_checked_after_the_model_loads(models, monkeypatch, tmp_path):
    with pytest.raises(FileNotFoundError):
        ClassifierRouter.svm(str(tmp_path / "absent.pkl"), "general", ROUTES, SVMConfig(num_classes=2))
    with pytest.raises(FileNotFoundError):
        ClassifierRouter.mlp(str(tmp_path / "absent.pt"), "general", ROUTES, mlp_config())
    loads = []
    real_load = llmrouter.utils.load_model
    monkeypatch.setattr(llmrouter.utils, "load_model", lambda path: loads.append(path) or real_load(path))
    with pytest.raises(PipelineValueError, match="The provided default route 'nowhere'"):
        ClassifierRouter.svm(models["svc"], "nowhere", ROUTES, SVMConfig(num_classes=2))
    assert loads == [models["svc"]]


async def test_router_falls_back_on_model_failures_but_not_on_configuration_errors(models, invoker, caplog):
    router = ClassifierRouter.svm(models["svc"], "general", ROUTES, SVMConfig(num_classes=2), encoder=invoker)
    with caplog.at_level(logging.WARNING, logger="ClassifierRouter"):
        output = await router.route("wrong width", output_analytics=True)
    assert output == RouterOutput(route="general", fallback_reason=FallbackReason.INVOKE_ERROR)
    assert caplog.records[-1].getMessage() == (
        "Classifier routing failed: Routing failed. Check the router configuration and the provider connection, "
        "then retry.. Falling back to default route: general."
    )
    bare = ClassifierRouter.svm(models["svc"], "general", ROUTES, SVMConfig(num_classes=2))
    with pytest.raises(PipelineValueError, match="Non-str input requires an embedding invoker"):
        await bare.route(b"\x89PNG image")
