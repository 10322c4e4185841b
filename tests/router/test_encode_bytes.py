"""Byte strings as base64 text, also inside lists and dicts."""

import base64

import pytest

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.router.utils import encode_bytes

DATA = bytes(range(256))
TEXT = base64.b64encode(DATA).decode()


@pytest.mark.parametrize("recursive", [False, True])
def test_bytes_become_base64_text(recursive):
    assert encode_bytes(DATA, recursive) == TEXT
    assert encode_bytes(b"", recursive=recursive) == ""
    assert "\n" not in encode_bytes(DATA * 10, recursive)


def test_recursive_walk_builds_new_containers():
    nested = [b"a", [b"b", 1, None], {"k": b"c", b"raw": [b"d"]}, (b"tuple",), bytearray(b"e"), "text"]
    encoded = encode_bytes(nested, recursive=True)
    assert encoded == ["YQ==", ["Yg==", 1, None], {"k": "Yw==", b"raw": ["ZA=="]}, (b"tuple",), bytearray(b"e"), "text"]
    assert encoded is not nested and encoded[3] is nested[3] and nested[0] == b"a"
    assert list(encoded[2]) == ["k", b"raw"]  # keys keep their order and are never encoded


@pytest.mark.parametrize("value", [[b"a", [b"b"]], {"k": b"v"}, (b"a",), {b"a"}, "text", 3, None])
def test_without_recursive_containers_and_other_values_come_back_as_they_are(value):
    assert encode_bytes(value) is value
    assert encode_bytes(value, recursive=0) is value


def test_recursive_flag_is_only_asked_of_containers():
    class Exploding:
        def __bool__(self):
            raise AssertionError("asked")

    assert encode_bytes(b"a", Exploding()) == "YQ=="
    with pytest.raises(AssertionError):
        encode_bytes([b"a"], Exploding())


def test_shared_values_are_encoded_each_time_and_cycles_are_refused():
    shared = [b"x"]
    assert encode_bytes([shared, shared], recursive=True) == [["eA=="], ["eA=="]]
    looping = [b"a"]
    looping.append({"again": looping})
    with pytest.raises(PipelineValueError, match="contains itself"):
        encode_bytes(looping, recursive=True)


def test_deep_nesting_raises_recursion_error_instead_of_crashing():
    value = b"x"
    for _ in range(200_000):
        value = [value]
    with pytest.raises(RecursionError):
        encode_bytes(value, recursive=True)
