"""Embeddings as MLP model input, and routing-model configuration files."""

import os
import stat
import tempfile

import numpy as np
import pytest
import yaml

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.router.backend.llmrouter.utils import EXPECTED_TENSOR_DIMS, build_yaml_config, embedding_to_tensor

EMPTY = "Embedding must not be empty. Check the embedding invoker and retry."
ROWS = "Embedding must have shape [1, D]. Return a single embedding vector and retry."
NUMERIC = "Embedding must be numeric. Check the embedding invoker output and retry."
ZERO_WIDTH = "Embedding dimension must be > 0. Check the embedding invoker output and retry."


@pytest.fixture(scope="module")
def torch():
    return pytest.importorskip("torch")


@pytest.mark.parametrize(
    "embedding",
    [[1, 2, 3], [[1, 2, 3]], (1.0, 2.0, 3.0), np.array([1, 2, 3]), np.array([[1.0, 2.0, 3.0]], dtype=np.float64)],
)
def test_one_vector_becomes_a_float32_row(torch, embedding):
    tensor = embedding_to_tensor(embedding)
    assert tensor.dtype == torch.float32 and list(tensor.shape) == [1, 3] and tensor.ndim == EXPECTED_TENSOR_DIMS
    assert tensor.tolist() == [[1.0, 2.0, 3.0]]


def test_tensors_are_accepted_and_judged_by_size(torch):
    assert embedding_to_tensor(torch.tensor([0.5, 0.25])).tolist() == [[0.5, 0.25]]
    for empty in (torch.tensor([]), np.array([])):
        with pytest.raises(PipelineValueError, match=EMPTY):
            embedding_to_tensor(empty)


@pytest.mark.parametrize(
    ("embedding", "message"),
    [
        (None, EMPTY),
        ([], EMPTY),
        ([[1, 2], [3, 4]], ROWS),
        ([[1, 2], 3], ROWS),
        ([[]], ZERO_WIDTH),
        ([[[1, 2]]], "Expected shape [1, D], got [1, 1, 2]. Return a single embedding vector and retry."),
        (((1, 2), (3, 4)), "Expected shape [1, D], got [2, 2]. Return a single embedding vector and retry."),
        (5.0, "Expected shape [1, D], got []. Return a single embedding vector and retry."),
    ],
)
def test_refused_shapes(torch, embedding, message):
    with pytest.raises(PipelineValueError) as raised:
        embedding_to_tensor(embedding)
    assert str(raised.value) == message


@pytest.mark.parametrize("embedding", [[1, [2], 3], ["a", "b"], [[1, "x"]]])
def test_non_numeric_embeddings_keep_the_tensor_error_as_cause(torch, embedding):
    with pytest.raises(PipelineValueError) as raised:
        embedding_to_tensor(embedding)
    assert str(raised.value) == NUMERIC
    assert isinstance(raised.value.__cause__, (TypeError, ValueError, RuntimeError))


@pytest.fixture
def model_file(tmp_path):
    path = tmp_path / "model.pkl"
    path.write_bytes(b"trained")
    return str(path)


@pytest.fixture
def written(monkeypatch, tmp_path):
    """The temporary directory the configuration files go to, and the paths written there."""
    directory = tmp_path / "tmp"
    directory.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(directory))
    return directory


def test_configuration_file_layout_and_privacy(model_file, written):
    path = build_yaml_config(model_file, {"lr": 0.1, "layers": [4, 2]}, {"api_endpoint": "http://127.0.0.1:1", "seed": 3})
    assert os.path.dirname(path) == str(written)
    name = os.path.basename(path)
    assert name.startswith("llmrouter_") and name.endswith(".yaml")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path, encoding="utf-8") as stream:
        document = yaml.safe_load(stream)
    assert list(document) == ["model_path", "hparam", "api_endpoint", "seed"]
    assert document["model_path"] == {"load_model_path": model_file}
    assert document["hparam"] == {"lr": 0.1, "layers": [4, 2]}
    assert build_yaml_config(model_file) != path


@pytest.mark.parametrize(("hparam", "extra"), [(None, None), ({}, {})])
def test_absent_hyperparameters_and_extras(model_file, written, hparam, extra):
    with open(build_yaml_config(model_file, hparam, extra), encoding="utf-8") as stream:
        assert yaml.safe_load(stream) == {"model_path": {"load_model_path": model_file}, "hparam": {}}


def test_a_relative_model_path_is_written_absolute(model_file, written, monkeypatch):
    monkeypatch.chdir(os.path.dirname(model_file))
    with open(build_yaml_config("model.pkl"), encoding="utf-8") as stream:
        assert yaml.safe_load(stream)["model_path"]["load_model_path"] == model_file


@pytest.mark.parametrize(
    ("model_path", "extra", "message"),
    [
        ("", None, "model_path must not be empty. Pass the path to the model and retry."),
        (None, None, "model_path must not be empty. Pass the path to the model and retry."),
        ("/nowhere/model.pkl", None, "model_path does not exist: '/nowhere/model.pkl'. Check the model path and retry."),
        (
            "MODEL",
            {"model_path": 1, "hparam": 2, "seed": 3},
            "extra must not contain reserved keys: ['hparam', 'model_path']. Remove these keys from extra and retry.",
        ),
    ],
)
def test_input_faults_leave_no_file(model_file, written, model_path, extra, message):
    with pytest.raises(PipelineValueError) as raised:
        build_yaml_config(model_file if model_path == "MODEL" else model_path, None, extra)
    assert str(raised.value) == message
    assert list(written.iterdir()) == []


def test_a_value_yaml_cannot_write_removes_the_half_written_file(model_file, written):
    with pytest.raises(yaml.representer.RepresenterError):
        build_yaml_config(model_file, {"callback": object()})
    assert list(written.iterdir()) == []
