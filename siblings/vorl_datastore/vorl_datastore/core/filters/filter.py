"""Builders of filter conditions (see `vorl_datastore.core.filters.schema`)."""

from collections.abc import Iterable

from vorl_datastore.core.filters.schema import Comparison, FilterCondition, Group, Scalar, check_scalar, field_key


def eq(field: str, value: Scalar | None) -> Comparison:
    """The field equals `value`; with None, the field is absent."""
    field_key(field)
    return Comparison(field, "eq", None if value is None else check_scalar(value, what="An eq value"))


def lt(field: str, value: Scalar) -> Comparison:
    """The field is less than `value` (numbers by value, text by character code)."""
    field_key(field)
    return Comparison(field, "lt", check_scalar(value, what="An lt bound"))


def in_(field: str, values: Iterable[Scalar]) -> Comparison:
    """The field equals one of `values`."""
    field_key(field)
    if isinstance(values, (str, bytes)):
        raise TypeError("in_ takes a collection of values, not a single string.")
    return Comparison(field, "in", tuple(check_scalar(value, what="An in_ value") for value in values))


def _group(operator: str, conditions: tuple[FilterCondition, ...]) -> Group:
    if not conditions:
        raise ValueError(f"{operator}_ needs at least one condition.")
    for condition in conditions:
        if not isinstance(condition, (Comparison, Group)):
            raise TypeError(f"{operator}_ takes filter conditions, got {type(condition).__name__}.")
    return Group(operator, conditions)


def and_(*conditions: FilterCondition) -> Group:
    """All conditions hold."""
    return _group("and", conditions)


def or_(*conditions: FilterCondition) -> Group:
    """At least one condition holds."""
    return _group("or", conditions)


__all__ = ["and_", "eq", "in_", "lt", "or_"]
