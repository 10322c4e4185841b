"""Data store in an SQLite file.

Records live in one table; the scalar metadata leaves are copied into a field table
that filters and sorting query, so a query reads only what it selects. Indexes over the
field values are built the first time a query needs them and kept up to date from then
on: a field index (a field's values, each with the records holding it) for a field a
query selects its candidates by, and a sort index (one field's values, each with the
records holding it in the order of another field's values) for an ordered, limited
query asking for a field to equal a value, which reads records in that order and stops
at its limit (from its upper bound on the sort field, when it has one), testing each index
entry before it reads the record. A record's write thus updates only the indexes its
file's queries use.
Every statement is parameterised. Operations run one at a time in a worker thread of the
store object; several processes may share one file (write-ahead log, waits while another
writer holds the lock).
"""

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
    and_operands,
    flatten_metadata,
)
from vorl_datastore.data_store.base import BaseDataStore
from vorl_datastore.data_store.records import OnConflict, RecordBackend, StoredRecord, canonical_metadata
from vorl_datastore.data_store.worker import Worker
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
    # Files of earlier versions index every field's values; the field indexes below replace that.
    "DROP INDEX IF EXISTS record_fields_by_value",
    # The field indexes kept, and their entries. Ties are held newest first, here and in the sort indexes,
    # so that a descending walk, the usual one, meets them in creation order as queries give them.
    "CREATE TABLE IF NOT EXISTS field_indexes (key TEXT PRIMARY KEY) WITHOUT ROWID",
    """CREATE TABLE IF NOT EXISTS indexed_fields (
        key TEXT NOT NULL,
        value NOT NULL,
        record INTEGER NOT NULL,
        PRIMARY KEY (key, value, record DESC)
    ) WITHOUT ROWID""",
    # The sort indexes kept, and their entries: per value of `key`, the records by `sort_value`.
    """CREATE TABLE IF NOT EXISTS sort_indexes (
        key TEXT NOT NULL,
        sort_key TEXT NOT NULL,
        PRIMARY KEY (key, sort_key)
    ) WITHOUT ROWID""",
    """CREATE TABLE IF NOT EXISTS sorted_fields (
        key TEXT NOT NULL,
        value NOT NULL,
        sort_key TEXT NOT NULL,
        sort_value NOT NULL,
        record INTEGER NOT NULL,
        PRIMARY KEY (key, value, sort_key, sort_value, record DESC)
    ) WITHOUT ROWID""",
)
# The index entries of record ?1's fields, for the indexes the database keeps.
_FIELD_ENTRIES = """SELECT field.key, field.value, field.record FROM field_indexes
    JOIN record_fields field ON field.record = ?1 AND field.key = field_indexes.key"""
_SORT_ENTRIES = """SELECT field.key, field.value, sorted.key, sorted.value, field.record FROM sort_indexes
    JOIN record_fields field ON field.record = ?1 AND field.key = sort_indexes.key
    JOIN record_fields sorted ON sorted.record = ?1 AND sorted.key = sort_indexes.sort_key"""
_INDEX_RECORD = (
    f"INSERT INTO indexed_fields (key, value, record) {_FIELD_ENTRIES}",
    f"INSERT INTO sorted_fields (key, value, sort_key, sort_value, record) {_SORT_ENTRIES}",
)
_UNINDEX_RECORD = (
    f"DELETE FROM indexed_fields WHERE (key, value, record) IN ({_FIELD_ENTRIES})",
    f"DELETE FROM sorted_fields WHERE (key, value, sort_key, sort_value, record) IN ({_SORT_ENTRIES})",
    "DELETE FROM record_fields WHERE record = ?1",
)
# Registering a field index (?1) or sort index (?1 by ?2), and filling it from the records stored.
_FIELD_INDEX = (
    "INSERT INTO field_indexes (key) VALUES (?1) ON CONFLICT DO NOTHING RETURNING 1",
    "INSERT INTO indexed_fields (key, value, record) SELECT key, value, record FROM record_fields WHERE key = ?1",
)
_SORT_INDEX = (
    "INSERT INTO sort_indexes (key, sort_key) VALUES (?1, ?2) ON CONFLICT DO NOTHING RETURNING 1",
    """INSERT INTO sorted_fields (key, value, sort_key, sort_value, record)
    SELECT field.key, field.value, sorted.key, sorted.value, field.record FROM record_fields field
    JOIN record_fields sorted ON sorted.record = field.record AND sorted.key = ?2
    WHERE field.key = ?1""",
)
_NUMBER_TYPES = "('integer', 'real')"
_TEXT_COLUMNS = ("r.id",)  # columns whose declared type converts a number compared with them to text
_BUSY_TIMEOUT_MS = 30_000
_CANDIDATE_TESTS = ("eq", "in")  # what selects a query's candidates through a field index
_SORTED_TESTS = ("eq",)  # what selects the records a sort index walks


class _Query:
    """SQL text with its parameters, built from a filter condition.

    One equality or membership test on a metadata field (the condition itself, or the first such
    operand of a top-level "and") selects the candidate records through that field's index; every
    other comparison is checked per candidate. A query thus reads about as many records as its leading
    test matches, however many the collection holds.
    """

    def __init__(self) -> None:
        self.params: list[Any] = []
        # The record number that metadata tests look up: a walk tests its index entries before it reads a record.
        self.record = "r.seq"

    def where(self, collection: str, condition: FilterCondition | None) -> list[str]:
        """The WHERE terms selecting `collection`'s records that meet `condition`."""
        leading = _leading_test(condition, _CANDIDATE_TESTS)
        terms = ["+r.collection = ?" if leading is not None else "r.collection = ?"]
        self.params.append(collection)
        if leading is not None:
            self.params.append(leading.key)
            terms.append(f"r.seq IN (SELECT record FROM indexed_fields WHERE key = ? AND {self.column('value', leading)})")
            condition = _without(condition, leading)
        if condition is not None:
            terms.append(self.condition(condition))
        return terms

    def walk(self, collection: str, condition: FilterCondition | None, sort_key: str) -> tuple[str, list[str], str]:
        """(source, WHERE terms, sort column) reading `collection`'s records that meet `condition` in the
        order of their `sort_key` values, as the index `w` holds them: the sort index of the leading
        equality's field by `sort_key` when it has one on another field, else the field index of `sort_key`.
        Bounds on `sort_key` (its "lt" tests among the "and" operands) bound the walk; the other tests of a
        field for a value are joins of the entry with the field, in the order given, before the record."""
        leading = _leading_test(condition, _SORTED_TESTS)
        if leading is not None and leading.key != sort_key:
            self.params.append(leading.key)
            terms = ["w.key = ?", self.column("w.value", leading), "w.sort_key = ?"]
            self.params.append(sort_key)
            table, column = "sorted_fields", "w.sort_value"
        else:
            self.params.append(sort_key)
            terms = ["w.key = ?"]
            if leading is not None:
                terms.append(self.column("w.value", leading))
            table, column = "indexed_fields", "w.value"
        if leading is not None:
            condition = _without(condition, leading)
        for bound in _sort_bounds(condition, sort_key):
            terms.append(self.column(column, bound))
            condition = _without(condition, bound)
        joins, condition = self._tests_joined(condition)
        self.record = "w.record"
        self.params.append(collection)
        terms.append("+r.collection = ?")
        if condition is not None:
            terms.append(self.condition(condition))
        return f"{table} w {joins} CROSS JOIN records r ON r.seq = w.record", terms, column

    def _tests_joined(self, condition: FilterCondition | None) -> tuple[str, FilterCondition | None]:
        """(joins, the rest of `condition`): a join of the index entry `w` with each field that an "and"
        operand tests for a value, which keeps the entry or drops it (a record holds a field once). One
        join costs less than a subquery per entry. Their parameters go first, as their text does."""
        joined = _Query()
        joins = []
        for operand in () if condition is None else and_operands(condition):
            if isinstance(operand, Comparison) and operand.key not in RECORD_FIELDS and operand.value is not None:
                name = f"t{len(joins)}"
                joined.params.append(operand.key)
                joins.append(f"CROSS JOIN record_fields {name} ON {name}.record = w.record AND {name}.key = ?"
                             f" AND {joined.column(f'{name}.value', operand)}")
                condition = _without(condition, operand)
        self.params[:0] = joined.params
        return " ".join(joins), condition

    def condition(self, condition: FilterCondition) -> str:
        if isinstance(condition, Group):
            joiner = " AND " if condition.operator == "and" else " OR "
            return "(" + joiner.join(self.condition(operand) for operand in condition.operands) + ")"
        return self._comparison(condition)

    def _comparison(self, comparison: Comparison) -> str:
        key, operator, value = comparison.key, comparison.operator, comparison.value
        absent = operator == "eq" and value is None
        if key in RECORD_FIELDS:
            return "0" if absent else self.column(f"r.{key}", comparison)
        self.params.append(key)
        found = f"SELECT 1 FROM record_fields f WHERE f.record = {self.record} AND f.key = ?"
        if absent:
            return f"NOT EXISTS ({found})"
        return f"EXISTS ({found} AND {self.column('f.value', comparison)})"

    def column(self, column: str, comparison: Comparison) -> str:
        """The SQL test of `comparison` on `column`."""
        operator, value = comparison.operator, comparison.value
        if operator == "eq" and column not in _TEXT_COLUMNS:
            self.params.append(value)
            return f"{column} = ?"  # a column of no declared type converts nothing: equal values are of one kind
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


def _leading_test(condition: FilterCondition | None, operators: tuple[str, ...]) -> Comparison | None:
    """The first comparison of `condition`'s "and" operands that tests a metadata field for a value with
    one of `operators`."""
    if condition is None:
        return None
    for operand in and_operands(condition):
        if (
            isinstance(operand, Comparison)
            and operand.operator in operators
            and operand.value is not None
            and operand.key not in RECORD_FIELDS
        ):
            return operand
    return None


def _sort_bounds(condition: FilterCondition | None, sort_key: str) -> list[Comparison]:
    """The "and" operands of `condition` that bound the values of the metadata field `sort_key` from above."""
    if condition is None:
        return []
    return [
        operand
        for operand in and_operands(condition)
        if isinstance(operand, Comparison) and operand.operator == "lt" and operand.key == sort_key
    ]


def _without(condition: FilterCondition, operand: FilterCondition) -> FilterCondition | None:
    """`condition` without one of its "and" operands; None when nothing is left."""
    rest = tuple(other for other in and_operands(condition) if other is not operand)
    return Group("and", rest) if rest else None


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
                # Indexes are only ever added, so one known here stays kept.
                self._field_indexes = {key for (key,) in cursor.execute("SELECT key FROM field_indexes")}
                self._sort_indexes = set(cursor.execute("SELECT key, sort_key FROM sort_indexes").fetchall())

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
                if on_conflict == "replace":  # the fields of the record replaced, if any, go
                    _run_each(cursor, _UNINDEX_RECORD, [row])
                cursor.executemany(
                    "INSERT INTO record_fields (record, key, value) VALUES (?, ?, ?)",
                    [(row[0], key, value) for key, value in flatten_metadata(record.metadata).items()],
                )
                _run_each(cursor, _INDEX_RECORD, [row])

    def select(
        self,
        collection: str,
        filters: FilterCondition | None,
        options: QueryOptions,
        *,
        with_vector_only: bool = False,
    ) -> list[StoredRecord]:
        sort_fields = options.sort_fields()
        if options.limit and not with_vector_only and sort_fields and sort_fields[0][0] not in RECORD_FIELDS:
            sort_key = sort_fields[0][0]
            found = self._select(collection, filters, options, walked=True)
            # Fewer than asked for: the rest may lack the sort field, which its index does not hold.
            if len(found) == options.limit or not self._may_lack(filters, sort_key):
                return found
            if found or not options.offset:  # the walk met every record holding the field: those lacking it follow
                lacking = Group("and", (*(() if filters is None else (filters,)), Comparison(sort_key, "eq", None)))
                rest = options.model_copy(update={"limit": options.limit - len(found), "offset": 0})
                return found + self._select(collection, lacking, rest)
        return self._select(collection, filters, options, with_vector_only=with_vector_only)

    def _may_lack(self, condition: FilterCondition | None, sort_key: str) -> bool:
        """Whether a record that meets `condition` may lack `sort_key`, which a walk by it passes over: none
        when the condition tests the field for a value, else one of the collection when the walk has no
        leading equality, one its leading equality selects when the field index holds more of those than
        the sort index."""
        leading = _leading_test(condition, _SORTED_TESTS)
        if _sort_bounds(condition, sort_key) or (leading is not None and leading.key == sort_key):
            return False  # every record the condition takes holds the field
        if leading is None:
            return True
        self._keep_index(self._field_indexes, leading.key, _FIELD_INDEX, (leading.key,))
        query = _Query()
        query.params.append(leading.key)
        selected = f"SELECT count(*) FROM indexed_fields w WHERE w.key = ? AND {query.column('w.value', leading)}"
        query.params.append(leading.key)
        holding = f"SELECT count(*) FROM sorted_fields w WHERE w.key = ? AND {query.column('w.value', leading)} AND w.sort_key = ?"
        query.params.append(sort_key)
        with self._lock:
            return bool(self._connection.execute(f"SELECT ({selected}) > ({holding})", query.params).fetchone()[0])

    def _keep_indexes(self, condition: FilterCondition | None, sort_key: str | None = None) -> None:
        """Builds the indexes a query by `condition` uses (walking the order of `sort_key` when given)
        that the database does not keep yet."""
        if sort_key is None:
            leading = _leading_test(condition, _CANDIDATE_TESTS)
            if leading is not None:
                self._keep_index(self._field_indexes, leading.key, _FIELD_INDEX, (leading.key,))
            return
        leading = _leading_test(condition, _SORTED_TESTS)
        if leading is None or leading.key == sort_key:
            self._keep_index(self._field_indexes, sort_key, _FIELD_INDEX, (sort_key,))
        else:
            self._keep_index(self._sort_indexes, (leading.key, sort_key), _SORT_INDEX, (leading.key, sort_key))

    def _keep_index(self, known: set[Any], entry: Any, statements: tuple[str, str], fields: tuple[str, ...]) -> None:
        """Registers an index of `fields` and fills it from the records stored (`statements`), unless the
        database keeps it already (`entry` of `known`)."""
        if entry in known:
            return
        register, fill = statements
        with self._lock, self._transaction() as cursor:
            if cursor.execute(register, fields).fetchone():
                cursor.execute(fill, fields)
        known.add(entry)

    def _select(
        self,
        collection: str,
        filters: FilterCondition | None,
        options: QueryOptions,
        *,
        with_vector_only: bool = False,
        walked: bool = False,
    ) -> list[StoredRecord]:
        """The records of the query; `walked` reads them in the order of the first sort field's index,
        stopping at the limit, and leaves out those lacking the field."""
        query = _Query()
        sort_fields = options.sort_fields()
        self._keep_indexes(filters, sort_fields[0][0] if walked else None)
        joins, order = [], []
        for index, (key, descending) in enumerate(sort_fields):
            if walked and index == 0:
                continue  # ordered by the walked index's column, added below
            if key in RECORD_FIELDS:
                expression = f"r.{key}"
            else:
                joins.append(f"LEFT JOIN record_fields o{index} ON o{index}.record = r.seq AND o{index}.key = ?")
                query.params.append(key)
                expression = f"o{index}.value"
            order.append(f"{expression} IS NULL, {expression}{' DESC' if descending else ''}")
        if walked:
            source, where, column = query.walk(collection, filters, sort_fields[0][0])
            order.insert(0, f"{column}{' DESC' if sort_fields[0][1] else ''}")
        else:
            source, where = "records r", query.where(collection, filters)
        if with_vector_only:
            where.append("r.vector IS NOT NULL")
        order.append("w.record" if walked else "r.seq")
        sql = (
            f"SELECT r.id, r.content, r.metadata, r.vector FROM {source} {' '.join(joins)} "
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
        self._keep_indexes(filters)
        query = _Query()
        where = query.where(collection, filters)
        if ids is not None:
            ids = list(dict.fromkeys(ids))
            where.append(f"r.id IN ({', '.join('?' for _ in ids)})" if ids else "0")
            query.params.extend(ids)
        chosen = f"SELECT r.seq FROM records r WHERE {' AND '.join(where)}"
        with self._lock, self._transaction() as cursor:
            doomed = cursor.execute(chosen, query.params).fetchall()
            _run_each(cursor, _UNINDEX_RECORD, doomed)
            cursor.executemany("DELETE FROM records WHERE seq = ?", doomed)
            return len(doomed)

    def count(self, collection: str) -> int:
        with self._lock:
            return self._connection.execute("SELECT count(*) FROM records WHERE collection = ?", (collection,)).fetchone()[0]

    def close(self) -> None:
        with self._lock:
            self._connection.close()


def _run_each(cursor: sqlite3.Cursor, statements: Sequence[str], records: list[tuple[int]]) -> None:
    """Runs each statement, in turn, for every record number of `records`."""
    for statement in statements:
        cursor.executemany(statement, records)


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
        self._worker = Worker()

    def _backend(self) -> RecordBackend:
        return self._records

    async def _run[R](self, operation: Callable[..., R], *args: Any, **kwargs: Any) -> R:
        return await self._worker.run(operation, *args, **kwargs)

    def close(self) -> None:
        self._worker.stop()
        super().close()
