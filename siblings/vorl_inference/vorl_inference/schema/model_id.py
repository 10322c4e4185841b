"""Model identifiers: a provider and the provider's name of the model, written "provider/name"."""

from typing import Self

from pydantic import BaseModel, ConfigDict, Field


class ModelId(BaseModel):
    """Which model of which provider; its text form is "provider/name"."""

    model_config = ConfigDict(frozen=True)

    provider: str = Field(min_length=1, description="Who serves the model.")
    name: str = Field(min_length=1, description="The provider's name of the model.")

    @classmethod
    def from_string(cls, text: str) -> Self:
        """Parse "provider/name" (the name may contain further slashes)."""
        provider, separator, name = text.partition("/") if isinstance(text, str) else ("", "", "")
        if not separator or not provider or not name:
            raise ValueError(f"A model id is written 'provider/name', got {text!r}.")
        return cls(provider=provider, name=name)

    def __str__(self) -> str:
        return f"{self.provider}/{self.name}"
