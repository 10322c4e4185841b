"""Data store in an SQLite file.

Records live in one table; the scalar metadata leaves are copied into an indexed
field table that filters and sorting query, so a query reads only what it selects.
Every statement is parameterised. Operations run in worker threads, one at a time per
store object; several processes may share one file (write-ahead log, waits while
another writer holds the lock).
"""

import asyncio
import json
import sqlite3
import threading
from collections.abc import Callable, Sequence
from os import PathLike
from typing import Any

import numpy as np

from vorl_datastore.core.filters.schema import (
    RECORD_FIELDS,
    Comparison,
    FilterCondition,
    Group,
    QueryOptions,
    flatten_metadata,
)
from vorl_datastore.data_store.base import BaseDataStore
from vorl_datastore.data_store.records import OnConflict, RecordBackend, StoredRecord, canonical_metadata
from vorl_datastore.exceptions import DuplicateRecordError

_SCHEMA = (
    """CREATE TABLE IF NOT EXISTS records (
        seq INTEGER PRIMARY KEY,
        collection TEXT NOT NULL,
        id TEXT NOT NULL,
        content NOT NULL,
        metadata TEXT NOT NULL,
        vector BLOB,
        UNIQUE (collection, id)
    )""",
    """CREATE TABLE IF NOT EXISTS record_fields (
        record INTEGER NOT NULL,
        key TEXT NOT NULL,
        value,
        PRIMARY KEY (record, key)
    ) WITHOUT ROWID""",
    "CREATE INDEX IF NOT EXISTS record_fields_by_value ON record_fields (key, value, record)",
)
_NUMBER_TYPES = "('integer', 'real')"
_BUSY_TIMEOUT_MS = 30_000
_TOP_PROBE = 64  # records an ordered, limited query looks at first


class _Query:
    """SQL text with its parameters, built from a filter condition.

    One equality on a metadata field (the condition itself, or the first such operand of a top-level
    "and") selects the candidate records through the field index; every other comparison is checked
    per candidate. A query thus reads about as many records as its most selective leading equality
    matches, however many the collection holds.
    """

    def __init__(self) -> None:
        self.params: list[Any] = []

    def where(
        self, collection: str, condition: FilterCondition | None, candidates: tuple[str, list[Any]] | None = None
    ) -> list[str]:
        """The WHERE terms selecting `collection`'s records that meet `condition`, among `candidates`
        (a subquery of record numbers and its parameters) when given."""
        if candidates is not None:
            subquery, params = candidates
            self.params += [collection, *params]
            terms = ["+r.collection = ?", f"r.seq IN ({subquery})"]
            if condition is not None:
                terms.append(self.condition(condition))
            return terms
        leading = _leading_equality(condition)
        terms = ["+r.collection = ?" if leading is not None else "r.collection = ?"]
        self.params.append(collection)
        if leading is not None:
            self.params.append(leading.key)
            terms.append(f"r.seq IN (SELECT record FROM record_fields WHERE key = ? AND {self._column('value', leading)})")
            rest = [operand for operand in _operands(condition) if operand is not leading]
            condition = Group("and", tuple(rest)) if rest else None
        if condition is not None:
            terms.append(self.condition(condition))
        return terms

    def condition(self, condition: FilterCondition) -> str:
        if isinstance(condition, Group):
            joiner = " AND " if condition.operator == "and" else " OR "
            return "(" + joiner.join(self.condition(operand) for operand in condition.operands) + ")"
        return self._comparison(condition)

    def _comparison(self, comparison: Comparison) -> str:
        key, operator, value = comparison.key, comparison.operator, comparison.value
        absent = operator == "eq" and value is None
        if key in RECORD_FIELDS:
            return "0" if absent else self._column(f"r.{key}", comparison)
        self.params.append(key)
        found = "SELECT 1 FROM record_fields f WHERE f.record = r.seq AND f.key = ?"
        if absent:
            return f"NOT EXISTS ({found})"
        return f"EXISTS ({found} AND {self._column('f.value', comparison)})"

    def _column(self, column: str, comparison: Comparison) -> str:
        operator, value = comparison.operator, comparison.value
        if operator == "eq":
            self.params.append(value)
            return f"({self._same_kind(column, value)} AND {column} = ?)"
        if operator == "lt":
            self.params.append(value)
            return f"({self._same_kind(column, value)} AND {column} < ?)"
        if not value:
            return "0"
        self.params.extend(value)
        return f"{column} IN ({', '.join('?' for _ in value)})"

    @staticmethod
    def _same_kind(column: str, value: Any) -> str:
        return f"typeof({column}) = 'text'" if isinstance(value, str) else f"typeof({column}) IN {_NUMBER_TYPES}"


def _operands(condition: FilterCondition) -> tuple[FilterCondition, ...]:
    return condition.operands if isinstance(condition, Group) and condition.operator == "and" else (condition,)


def _leading_equality(condition: FilterCondition | None) -> Comparison | None:
    if condition is None:
        return None
    for operand in _operands(condition):
        if (
            isinstance(operand, Comparison)
            and operand.operator == "eq"
            and operand.value is not None
            and operand.key not in RECORD_FIELDS
        ):
            return operand
    return None


class SQLiteRecords(RecordBackend):
    """Records in an SQLite database, reached through one connection behind a lock."""

    def __init__(self, path: str | PathLike[str]) -> None:
        self._lock = threading.Lock()
        self._connection = sqlite3.connect(
            path, isolation_level=None, check_same_thread=False, timeout=_BUSY_TIMEOUT_MS / 1000
        )
        with self._lock:
            self._connection.execute(f"PRAGMA busy_timeout = {_BUSY_TIMEOUT_MS}")
            self._connection.execute("PRAGMA journal_mode = WAL")
            self._connection.execute("PRAGMA synchronous = NORMAL")
            with self._transaction() as cursor:
                for statement in _SCHEMA:
                    cursor.execute(statement)

    def _transaction(self) -> "_Transaction":
        return _Transaction(self._connection)

    def insert(self, collection: str, records: list[StoredRecord], on_conflict: OnConflict) -> None:
        conflict = {"error": "", "skip": " ON CONFLICT (collection, id) DO NOTHING"}.get(
            on_conflict,
            " ON CONFLICT (collection, id) DO UPDATE SET"
            " content = excluded.content, metadata = excluded.metadata, vector = excluded.vector",
        )
        statement = f"INSERT INTO records (collection, id, content, metadata, vector) VALUES (?, ?, ?, ?, ?){conflict} RETURNING seq"
        with self._lock, self._transaction() as cursor:
            for record in records:
                vector = None if record.vector is None else record.vector.astype(np.float64).tobytes()
                metadata_text = canonical_metadata(record.metadata)[1]
                try:
                    row = cursor.execute(
                        statement, (collection, record.id, record.content, metadata_text, vector)
                    ).fetchone()
                except sqlite3.IntegrityError as error:
                    raise DuplicateRecordError(collection, [record.id]) from error
                if row is None:  # skipped: already stored
                    continue
                cursor.execute("DELETE FROM record_fields WHERE record = ?", row)
                cursor.executemany(
                    "INSERT INTO record_fields (record, key, value) VALUES (?, ?, ?)",
                    [(row[0], key, value) for key, value in flatten_metadata(record.metadata).items()],
                )

    def select(
        self,
        collection: str,
        filters: FilterCondition | None,
        options: QueryOptions,
        *,
        with_vector_only: bool = False,
    ) -> list[StoredRecord]:
        if options.limit and not with_vector_only:
            top = self._select_top(collection, filters, options)
            if top is not None:
                return top
        return self._select(collection, filters, options, with_vector_only=with_vector_only)

    def _select_top(
        self, collection: str, filters: FilterCondition | None, options: QueryOptions
    ) -> list[StoredRecord] | None:
        """The first records of an ordered, limited query, looked for among the records that lead in
        the first sort field's index; None when they may lie beyond those.

        Reading the newest records of a kind costs about the same however many records match the
        filter, while every other query reads what its filter selects.
        """
        sort_fields = options.sort_fields()
        if not sort_fields or sort_fields[0][0] in RECORD_FIELDS:
            return None
        key, descending = sort_fields[0]
        wanted = options.offset + options.limit
        budget = max(_TOP_PROBE, 2 * wanted)
        direction, bound = ("DESC", ">=") if descending else ("", "<=")
        with self._lock:
            edge = self._connection.execute(
                f"SELECT value FROM record_fields WHERE key = ? ORDER BY value {direction} LIMIT 1 OFFSET ?",
                (key, budget - 1),
            ).fetchone()
        if edge is None:  # fewer records than the budget hold the field: all of them are candidates
            candidates = ("SELECT record FROM record_fields WHERE key = ?", [key])
        else:  # the records whose value leads the field's order at least as far as the budget's last one
            candidates = (f"SELECT record FROM record_fields WHERE key = ? AND value {bound} ?", [key, edge[0]])
        found = self._select(collection, filters, options, candidates=candidates)
        # Fewer than asked for: the rest may be records outside the candidates or lacking the field.
        return found if len(found) == options.limit else None

    def _select(
        self,
        collection: str,
        filters: FilterCondition | None,
        options: QueryOptions,
        *,
        with_vector_only: bool = False,
        candidates: tuple[str, list[Any]] | None = None,
    ) -> list[StoredRecord]:
        query = _Query()
        joins, order = [], []
        for index, (key, descending) in enumerate(options.sort_fields()):
            if key in RECORD_FIELDS:
                expression = f"r.{key}"
            else:
                joins.append(f"LEFT JOIN record_fields o{index} ON o{index}.record = r.seq AND o{index}.key = ?")
                query.params.append(key)
                expression = f"o{index}.value"
            order.append(f"{expression} IS NULL, {expression}{' DESC' if descending else ''}")
        where = query.where(collection, filters, candidates)
        if with_vector_only:
            where.append("r.vector IS NOT NULL")
        order.append("r.seq")
        sql = (
            f"SELECT r.id, r.content, r.metadata, r.vector FROM records r {' '.join(joins)} "
            f"WHERE {' AND '.join(where)} ORDER BY {', '.join(order)} LIMIT ? OFFSET ?"
        )
        query.params += [-1 if options.limit is None else options.limit, options.offset]
        with self._lock:
            rows = self._connection.execute(sql, query.params).fetchall()
        return [
            StoredRecord(
                record_id,
                content,
                json.loads(metadata),
                None if vector is None else np.frombuffer(vector, dtype=np.float64),
            )
            for record_id, content, metadata, vector in rows
        ]

    def delete(self, collection: str, filters: FilterCondition | None, ids: Sequence[str] | None) -> int:
        query = _Query()
        where = query.where(collection, filters)
        if ids is not None:
            ids = list(dict.fromkeys(ids))
            where.append(f"r.id IN ({', '.join('?' for _ in ids)})" if ids else "0")
            query.params.extend(ids)
        chosen = f"SELECT r.seq FROM records r WHERE {' AND '.join(where)}"
        with self._lock, self._transaction() as cursor:
            doomed = cursor.execute(chosen, query.params).fetchall()
            cursor.executemany("DELETE FROM record_fields WHERE record = ?", doomed)
            cursor.executemany("DELETE FROM records WHERE seq = ?", doomed)
            return len(doomed)

    def count(self, collection: str) -> int:
        with self._lock:
            return self._connection.execute("SELECT count(*) FROM records WHERE collection = ?", (collection,)).fetchone()[0]

    def close(self) -> None:
        with self._lock:
            self._connection.close()


class _Transaction:
    """One write transaction that takes the database's write lock at its start."""

    def __init__(self, connection: sqlite3.Connection) -> None:
        self._connection = connection

    def __enter__(self) -> sqlite3.Cursor:
        self._cursor = self._connection.cursor()
        self._cursor.execute("BEGIN IMMEDIATE")
        return self._cursor

    def __exit__(self, error_type: Any, error: Any, traceback: Any) -> None:
        self._connection.execute("COMMIT" if error_type is None else "ROLLBACK")
        self._cursor.close()


class SQLiteDataStore(BaseDataStore):
    """A data store whose records persist in the SQLite file at `path`."""

    def __init__(self, path: str | PathLike[str]) -> None:
        super().__init__()
        self.path = path
        self._records = SQLiteRecords(path)

    def _backend(self) -> RecordBackend:
        return self._records

    async def _run[R](self, operation: Callable[..., R], *args: Any, **kwargs: Any) -> R:
        return await asyncio.to_thread(operation, *args, **kwargs)
