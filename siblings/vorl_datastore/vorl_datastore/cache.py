"""Result cache for asynchronous functions.

`InMemoryCache.cache(key_func=..., name=...)` returns a decorator. The decorated
function is awaited with the original arguments; a call whose key was seen before
under the same cache name returns the kept result without running the function.

Keys: `key_func(*args, **kwargs)` when given (it must return a string); otherwise
a digest of a canonical rendering of the arguments. Arguments that have no stable
value rendering (functions, locks, arbitrary objects) make a call uncacheable: the
function runs and nothing is kept, so two different calls can never share an entry.
Results are deep-copied when kept and when returned, so callers may change them.
Failures are not cached.
"""

import copy
import dataclasses
import enum
import functools
import hashlib
import inspect
import json
import logging
import threading
from collections import OrderedDict
from collections.abc import Awaitable, Callable, Mapping
from typing import Any, Protocol, runtime_checkable

from pydantic import BaseModel

_logger = logging.getLogger(__name__)

KeyFunc = Callable[..., str]
AsyncFunc = Callable[..., Awaitable[Any]]


@runtime_checkable
class Cache(Protocol):
    """What a cache store offers: a decorator factory over asynchronous functions."""

    def cache(self, *, key_func: KeyFunc | None = None, name: str | None = None) -> Callable[[AsyncFunc], AsyncFunc]: ...


class _Unkeyable(Exception):
    """An argument has no stable value rendering."""


class InMemoryCache:
    """Cache kept in process memory, shared by all functions decorated through it.

    `max_entries` bounds the number of kept results (least recently used go first);
    None keeps everything until `clear`.
    """

    def __init__(self, max_entries: int | None = None) -> None:
        if max_entries is not None and max_entries < 1:
            raise ValueError(f"max_entries must be None or at least 1, got {max_entries}.")
        self._max_entries = max_entries
        self._entries: OrderedDict[tuple[str, str], Any] = OrderedDict()
        self._lock = threading.Lock()

    def __len__(self) -> int:
        return len(self._entries)

    def clear(self, name: str | None = None) -> None:
        """Drop every kept result, or only those of the cache called `name`."""
        with self._lock:
            if name is None:
                self._entries.clear()
            else:
                for entry in [entry for entry in self._entries if entry[0] == name]:
                    del self._entries[entry]

    def cache(self, *, key_func: KeyFunc | None = None, name: str | None = None) -> Callable[[AsyncFunc], AsyncFunc]:
        """Return a decorator that caches the results of an asynchronous function."""
        if key_func is not None and not callable(key_func):
            raise TypeError(f"key_func must be callable or None, got {type(key_func).__name__}.")

        def decorate(func: AsyncFunc) -> AsyncFunc:
            if not callable(func):
                raise TypeError(f"Only callables can be cached, got {type(func).__name__}.")
            cache_name = name or getattr(func, "__qualname__", None) or repr(func)
            warned_unkeyable = False

            @functools.wraps(func)
            async def cached(*args: Any, **kwargs: Any) -> Any:
                nonlocal warned_unkeyable
                key = _call_key(key_func, args, kwargs)
                if key is None:
                    if not warned_unkeyable:
                        warned_unkeyable = True
                        _logger.warning(
                            "Cache %r: the call arguments have no stable key, so results are not cached. "
                            "Pass a key_func to cache them.",
                            cache_name,
                        )
                    return await _awaited(func(*args, **kwargs))
                found, value = self._get((cache_name, key))
                if found:
                    return value
                result = await _awaited(func(*args, **kwargs))
                self._put((cache_name, key), result)
                return result

            return cached

        return decorate

    def _get(self, entry: tuple[str, str]) -> tuple[bool, Any]:
        with self._lock:
            if entry not in self._entries:
                return False, None
            self._entries.move_to_end(entry)
            kept = self._entries[entry]
        return True, copy.deepcopy(kept)

    def _put(self, entry: tuple[str, str], result: Any) -> None:
        try:
            kept = copy.deepcopy(result)
        except Exception as error:
            _logger.warning("Result of %r not cached: it cannot be copied (%s).", entry[0], error)
            return
        with self._lock:
            self._entries[entry] = kept
            self._entries.move_to_end(entry)
            if self._max_entries is not None and len(self._entries) > self._max_entries:
                self._entries.popitem(last=False)


async def _awaited(outcome: Any) -> Any:
    return await outcome if inspect.isawaitable(outcome) else outcome


def _call_key(key_func: KeyFunc | None, args: tuple, kwargs: dict) -> str | None:
    if key_func is not None:
        key = key_func(*args, **kwargs)
        if not isinstance(key, str):
            raise TypeError(f"key_func must return a string, got {type(key).__name__}.")
        return key
    try:
        rendering = json.dumps([_canonical(list(args)), _canonical(kwargs)], separators=(",", ":"))
    except (_Unkeyable, RecursionError):
        return None
    return hashlib.sha256(rendering.encode()).hexdigest()


def _type_name(value: Any) -> str:
    cls = type(value)
    return f"{cls.__module__}.{cls.__qualname__}"


def _canonical(value: Any) -> Any:
    """JSON-ready rendering that tells values of different types apart."""
    if isinstance(value, enum.Enum):
        return ["enum", _type_name(value), _canonical(value.value)]
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return ["int", str(value)]
    if isinstance(value, float):
        return ["float", repr(value)]
    if isinstance(value, (bytes, bytearray)):
        return ["bytes", bytes(value).hex()]
    if isinstance(value, Mapping):
        items = [[_canonical(k), _canonical(v)] for k, v in value.items()]
        return ["map", sorted(items, key=lambda item: json.dumps(item[0]))]
    if isinstance(value, (list, tuple)):
        return ["list" if isinstance(value, list) else "tuple", [_canonical(item) for item in value]]
    if isinstance(value, (set, frozenset)):
        return ["set", sorted((_canonical(item) for item in value), key=json.dumps)]
    if isinstance(value, BaseModel):
        return ["model", _type_name(value), _canonical(dict(value))]
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        fields = {f.name: getattr(value, f.name) for f in dataclasses.fields(value)}
        return ["dataclass", _type_name(value), _canonical(fields)]
    raise _Unkeyable
