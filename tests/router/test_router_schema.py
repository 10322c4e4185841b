"""The router records and enumerations."""

import pytest
from pydantic import ValidationError

from vorl_inference.schema import TokenUsage
from vorl_pipeline.router.schema import (
    BackendType,
    ClassifierStrategy,
    ContentType,
    FallbackReason,
    ModalityType,
    RouterOutput,
    SemanticRouterStrategy,
)


@pytest.mark.parametrize(
    ("enum", "values"),
    [
        (ContentType, ["base64", "url", "plain_text"]),
        (BackendType, ["native", "llmrouter", "aurelio"]),
        (ModalityType, ["image", "text"]),
        (SemanticRouterStrategy, ["similarity"]),
        (ClassifierStrategy, ["mlp", "svm", "knn"]),
        (FallbackReason, ["invoke_error", "no_answer", "unknown_route"]),
    ],
)
def test_enumerations_are_strings_equal_to_their_values_in_order(enum, values):
    assert [member.value for member in enum] == values
    assert all(isinstance(member, str) and member == member.value for member in enum)
    assert {values[0]: 1}[list(enum)[0]] == 1  # interchangeable as mapping keys


def test_member_texts():
    assert (str(FallbackReason.NO_ANSWER), FallbackReason.NO_ANSWER) == ("no_answer", "no_answer")
    assert ContentType.PLAINTEXT.value == "plain_text"


def test_router_output_defaults_are_fresh_per_record():
    first, second = RouterOutput(route="a"), RouterOutput(route="b")
    assert (first.score, first.scores, first.fallback_reason, first.token_usage) == (None, {}, None, None)
    assert first.scores is not second.scores
    assert list(RouterOutput.model_fields) == ["route", "score", "scores", "fallback_reason", "token_usage"]


def test_router_output_is_frozen_and_copied_with_updates():
    usage = TokenUsage(input_tokens=5, output_tokens=1)
    output = RouterOutput(route="a", score=0.5, scores={"a": 0.5}, fallback_reason="no_answer", token_usage=usage)
    assert output.fallback_reason is FallbackReason.NO_ANSWER and output.token_usage is usage
    with pytest.raises(ValidationError):
        output.route = "b"
    changed = output.model_copy(update={"route": "b"})
    assert (output.route, changed.route, changed.score) == ("a", "b", 0.5)


@pytest.mark.parametrize(
    "fields",
    [{}, {"route": 3}, {"route": "a", "score": "high"}, {"route": "a", "fallback_reason": "lost"}, {"route": "a", "scores": {"a": "x"}}],
)
def test_router_output_validates_its_fields(fields):
    with pytest.raises(ValidationError):
        RouterOutput(**fields)
