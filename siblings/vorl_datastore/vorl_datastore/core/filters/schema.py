"""Filter conditions and query options of data-store queries.

A condition is built with the functions of `vorl_datastore.core.filters.filter` and
names record fields by path: "id" and "content" are the record's own fields,
"metadata.<key>" or a plain "<key>" a metadata entry. Nested metadata mappings are
reached with dotted keys ("metadata.source.name"). Conditions see scalar values only
(text, numbers, booleans); a field holding null, a list or a mapping counts as absent.
Booleans compare as the numbers 1 and 0. Values of different kinds (text and a number)
are never equal and never ordered.
"""

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal

from pydantic import BaseModel, ConfigDict, Field, field_validator

Scalar = str | int | float | bool
RECORD_FIELDS = frozenset({"id", "content"})
_METADATA_PREFIX = "metadata."


def field_key(path: str) -> str:
    """The record field or flattened metadata key that a field path names."""
    if not isinstance(path, str) or not path:
        raise TypeError(f"A field path must be a non-empty string, got {path!r}.")
    if path.startswith(_METADATA_PREFIX):
        return path[len(_METADATA_PREFIX) :]
    return path


def check_scalar(value: Any, *, what: str) -> Scalar:
    if not isinstance(value, (str, int, float)):
        raise TypeError(f"{what} must be a string, a number or a boolean, got {type(value).__name__}.")
    if isinstance(value, float) and math.isnan(value):
        raise ValueError(f"{what} cannot be NaN.")
    return value


def flatten_metadata(metadata: Mapping[str, Any], prefix: str = "") -> dict[str, Scalar]:
    """The scalar leaves of a metadata mapping under their dotted keys."""
    flat: dict[str, Scalar] = {}
    for key, value in metadata.items():
        name = f"{prefix}{key}"
        if isinstance(value, Mapping):
            flat.update(flatten_metadata(value, f"{name}."))
        elif isinstance(value, (str, int, float)):
            flat[name] = value
    return flat


def _kind(value: Any) -> int | None:
    """Comparison kind: 0 for numbers (booleans included), 1 for text, 2 for bytes."""
    if isinstance(value, (int, float)):
        return 0
    if isinstance(value, str):
        return 1
    if isinstance(value, bytes):
        return 2
    return None


def values_equal(stored: Any, wanted: Scalar) -> bool:
    kind = _kind(stored)
    return kind is not None and kind == _kind(wanted) and stored == wanted


def value_less(stored: Any, bound: Scalar) -> bool:
    kind = _kind(stored)
    return kind is not None and kind == _kind(bound) and stored < bound


def sort_key(value: Any) -> tuple[int, Any]:
    """Order of present values: numbers, then text, then bytes."""
    return (_kind(value), value)


@dataclass(frozen=True, slots=True)
class Comparison:
    """One field compared with a value: equality, less-than or membership."""

    field: str
    operator: Literal["eq", "lt", "in"]
    value: Scalar | None | tuple[Scalar, ...]

    @property
    def key(self) -> str:
        return field_key(self.field)

    def matches(self, fields: Mapping[str, Any]) -> bool:
        stored = fields.get(self.key)
        if self.operator == "eq":
            return stored is None if self.value is None else values_equal(stored, self.value)
        if self.operator == "lt":
            return value_less(stored, self.value)
        return any(values_equal(stored, candidate) for candidate in self.value)


@dataclass(frozen=True, slots=True)
class Group:
    """Conditions joined by "and" (all hold) or "or" (at least one holds)."""

    operator: Literal["and", "or"]
    operands: tuple["FilterCondition", ...]

    def matches(self, fields: Mapping[str, Any]) -> bool:
        combine = all if self.operator == "and" else any
        return combine(operand.matches(fields) for operand in self.operands)


FilterCondition = Comparison | Group


def and_operands(condition: FilterCondition) -> tuple[FilterCondition, ...]:
    """The conditions that must all hold for `condition` to hold: the operands of an "and" (those of an "and"
    within it too), else itself."""
    if not (isinstance(condition, Group) and condition.operator == "and"):
        return (condition,)
    return tuple(operand for each in condition.operands for operand in and_operands(each))


class QueryOptions(BaseModel):
    """Paging and ordering of a query.

    `limit`: at most this many records (None: no limit). `offset`: skip this many first.
    `order_by`: field paths to sort by, most significant first; a leading "-" sorts
    that field in descending order. Records lacking a sort field come after the others;
    equal records keep the store's order (creation order). Without `order_by`, records
    come in creation order, or by relevance for a text or vector search.
    """

    model_config = ConfigDict(frozen=True)

    limit: int | None = Field(default=None, ge=0)
    offset: int = Field(default=0, ge=0)
    order_by: tuple[str, ...] = ()

    @field_validator("order_by", mode="before")
    @classmethod
    def _order_fields(cls, value: Any) -> Any:
        if value is None:
            return ()
        if isinstance(value, str):
            value = (value,)
        if not isinstance(value, Sequence) or not all(isinstance(item, str) and item.lstrip("-") for item in value):
            raise ValueError("order_by must be a field path or a sequence of field paths.")
        return tuple(value)

    def sort_fields(self) -> list[tuple[str, bool]]:
        """(record field or metadata key, descending) per sort field."""
        return [(field_key(item.lstrip("-")), item.startswith("-")) for item in self.order_by]
