"""Fixtures of the checkpoint tests."""

import pytest
from vorl_datastore import InMemoryDataStore, SQLiteDataStore


@pytest.fixture(params=["memory", "sqlite"])
def store(request, tmp_path):
    """The in-memory data store, then the SQLite one over a file of the test's own."""
    made = InMemoryDataStore() if request.param == "memory" else SQLiteDataStore(tmp_path / "checkpoints.db")
    yield made
    made.close()
