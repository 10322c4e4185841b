"""Routing-model configuration records and the MLP hyperparameter merge."""

import pydantic
import pytest

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.router.backend.llmrouter.config import (
    RESERVED_HYPERPARAMETER_KEYS,
    KNNConfig,
    MLPConfig,
    SVMConfig,
)

MLP_FIELDS = {"num_classes": 2, "input_dim": 3, "idx_to_model": {0: "a", 1: "b"}, "hidden_layer_sizes": [128, 64]}


def mlp_config(**changes):
    return MLPConfig(**{**MLP_FIELDS, **changes})


@pytest.mark.parametrize("make", [lambda **kw: SVMConfig(num_classes=2, **kw), lambda **kw: KNNConfig(num_classes=2, **kw), mlp_config])
def test_threshold_is_a_probability_defaulting_to_zero(make):
    assert make().threshold == 0.0
    assert make(threshold=0.0).threshold == 0.0
    assert make(threshold=1).threshold == 1.0
    for outside in (-0.01, 1.01, float("nan"), float("inf")):
        with pytest.raises(pydantic.ValidationError):
            make(threshold=outside)


@pytest.mark.parametrize("record", [SVMConfig, KNNConfig])
def test_estimator_records(record):
    with pytest.raises(pydantic.ValidationError):
        record()
    assert record(num_classes=0).num_classes == 0
    assert record(num_classes=-3).num_classes == -3
    assert list(record.model_fields) == ["num_classes", "threshold"]
    assert not hasattr(record(num_classes=2, unknown=1), "unknown")


def test_mlp_record_fields_and_defaults():
    assert list(MLPConfig.model_fields) == [
        "num_classes", "input_dim", "idx_to_model", "hidden_layer_sizes", "activation", "hyperparameters", "threshold"
    ]
    for missing in ("hidden_layer_sizes", "input_dim", "idx_to_model"):
        with pytest.raises(pydantic.ValidationError):
            MLPConfig(**{k: v for k, v in MLP_FIELDS.items() if k != missing})
    first, second = mlp_config(), mlp_config()
    assert first.activation == "relu"
    assert first.hyperparameters == {} and first.hyperparameters is not second.hyperparameters
    assert mlp_config(idx_to_model={"0": "a", "1": "b"}).idx_to_model == {0: "a", 1: "b"}
    assert mlp_config(hidden_layer_sizes=[]).hidden_layer_sizes == []


def test_reserved_keys():
    assert RESERVED_HYPERPARAMETER_KEYS == {"hidden_layer_sizes", "activation"}


@pytest.mark.parametrize(
    ("stored", "overrides", "expected"),
    [
        ({}, None, {"hidden_layer_sizes": [128, 64], "activation": "relu"}),
        ({}, {}, {"hidden_layer_sizes": [128, 64], "activation": "relu"}),
        ({"activation": "tanh", "lr": 0.1}, None, {"hidden_layer_sizes": [128, 64], "activation": "tanh", "lr": 0.1}),
        ({"lr": 0.1, "epochs": 5}, {"lr": 0.5}, {"hidden_layer_sizes": [128, 64], "activation": "relu", "lr": 0.5, "epochs": 5}),
        ({"lr": 0.1}, {"batch_size": 8}, {"hidden_layer_sizes": [128, 64], "activation": "relu", "lr": 0.1, "batch_size": 8}),
    ],
)
def test_build_hyperparameter_merges_in_order(stored, overrides, expected):
    config = mlp_config(hyperparameters=stored)
    merged = config.build_hyperparameter(overrides)
    assert merged == expected and list(merged) == list(expected)
    assert merged["hidden_layer_sizes"] is config.hidden_layer_sizes
    merged["extra"] = 1
    assert config.hyperparameters == stored and config.build_hyperparameter(overrides) == expected


def test_overriding_a_reserved_key_is_refused_before_anything_is_merged():
    config = mlp_config()
    with pytest.raises(PipelineValueError) as raised:
        config.build_hyperparameter({"activation": "tanh", "lr": 0.1})
    message = str(raised.value)
    assert message.startswith("Cannot override reserved hyperparameter keys: {'activation'}. Reserved keys are: {")
    assert message.endswith("}") and "'hidden_layer_sizes'" in message.rsplit(":", 1)[1]
    assert config.hyperparameters == {}
