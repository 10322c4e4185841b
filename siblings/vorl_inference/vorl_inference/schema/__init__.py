"""Inputs and outputs of model calls: attachments, embedding contents, LM and DM records."""

from vorl_inference.schema.attachment import Attachment, URLAttachment
from vorl_inference.schema.dm import ChoiceAnswer, DMOutput, DMQuestion, QuestionType
from vorl_inference.schema.lm import LMOutput, OutputTransformerType, TokenUsage
from vorl_inference.schema.model_id import ModelId

# What an embedding model embeds: a text, an attachment, or a tuple of those embedded together.
EMContent = str | Attachment | URLAttachment | tuple[str | Attachment | URLAttachment, ...]
# One embedding.
Vector = list[float]

__all__ = [
    "Attachment",
    "ChoiceAnswer",
    "DMOutput",
    "DMQuestion",
    "EMContent",
    "LMOutput",
    "ModelId",
    "OutputTransformerType",
    "QuestionType",
    "TokenUsage",
    "URLAttachment",
    "Vector",
]
