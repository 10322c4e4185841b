"""The safe deep copy: real copies, shared uncopyable leaves, one warning per type."""

import logging
import threading

import pytest

from vorl_pipeline.utils.copy import safe_deepcopy


class Uncopyable:
    def __deepcopy__(self, memo):
        raise TypeError("no copies")


class Interrupting:
    def __deepcopy__(self, memo):
        raise KeyboardInterrupt


def test_copies_nested_containers():
    shared = [1]
    value = {"docs": [shared, shared], "pair": (shared, 2), "tags": {"a"}}
    copied = safe_deepcopy(value)
    assert copied == value and copied["docs"] is not value["docs"]
    assert copied["docs"][0] is copied["docs"][1] is copied["pair"][0] and copied["docs"][0] is not shared
    copied["docs"][0].append(2)
    assert shared == [1]
    assert safe_deepcopy(shared) is not safe_deepcopy(shared)


def test_shares_only_the_uncopyable_leaves(caplog):
    class Locked:  # fresh types: the warning registry lives for the whole process
        def __init__(self):
            self.lock = threading.Lock()

    class Refusing(Uncopyable):
        pass

    lock = Locked()
    leaf = Refusing()
    inner = {"n": [1]}
    cycle = [inner]
    cycle.append(cycle)
    value = {"lock": lock, "deep": [inner, (leaf, inner)], "cycle": cycle, "frozen": frozenset({1})}
    with caplog.at_level(logging.WARNING, logger="vorl_pipeline.utils.copy"):
        copied = safe_deepcopy(value)
        safe_deepcopy({"again": Refusing(), "lock": Locked()})
    assert copied["lock"] is lock and copied["deep"][1][0] is leaf
    assert copied["deep"][0] is not inner and copied["deep"][0] is copied["deep"][1][1] is copied["cycle"][0]
    assert copied["cycle"][1] is copied["cycle"] and copied["frozen"] == frozenset({1})
    warned = [r.getMessage() for r in caplog.records]
    assert len(warned) == 2
    assert any("Locked" in text and "pickle" in text for text in warned)
    assert any("Refusing" in text and "no copies" in text for text in warned)


def test_uncopyable_value_itself_is_returned():
    leaf = Uncopyable()
    assert safe_deepcopy(leaf) is leaf


def test_interrupts_reach_the_caller():
    with pytest.raises(KeyboardInterrupt):
        safe_deepcopy([Interrupting()])


def test_too_deep_to_walk_returns_the_value():
    nested = [Uncopyable()]
    for _ in range(100_000):
        nested = [nested]
    assert safe_deepcopy(nested) is nested


DSN = "postgresql://admin:hunter2pass@db.internal/prod?password=XYZ"


def copy_alone(value):
    return safe_deepcopy(value)


def copy_inside_a_container(value):
    return safe_deepcopy({"docs": [value]})["docs"][0]


@pytest.mark.parametrize("copy_of", [copy_alone, copy_inside_a_container])
def test_the_uncopyable_warning_masks_secrets_in_the_error_text(copy_of, caplog):
    class Connection:  # a fresh type per case: each type is reported once per process
        def __deepcopy__(self, memo):
            raise TypeError(f"cannot copy a live connection to {DSN}")

    value = Connection()
    with caplog.at_level(logging.WARNING, logger="vorl_pipeline.utils.copy"):
        copied = copy_of(value)
    assert copied is value
    assert [r.getMessage() for r in caplog.records if r.name == "vorl_pipeline.utils.copy"] == [
        f"Could not deep-copy a value of type {__name__}.{Connection.__qualname__}, sharing it instead: "
        "cannot copy a live connection to postgresql://***@db.internal/prod?***"
    ]
