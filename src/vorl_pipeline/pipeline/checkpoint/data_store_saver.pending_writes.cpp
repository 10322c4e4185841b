// DataStoreSaver members: reading the pending writes stored for checkpoints, in LangGraph's write order.
#include "vorl_pipeline/pipeline/checkpoint/data_store_saver.parts.hpp"

#include <algorithm>
#include <vector>

namespace vorl::checkpoint::saver {
namespace {

// The pending writes of the records `chunks` as (task id, channel, value), in LangGraph's write order
// (task path, task id, index); of writes stored twice for one task and index, the first regular write
// and the last special write count.
py::list pending_writes_of(py::handle self, py::handle chunks) {
    struct Entry {
        py::str task_path;
        py::str task_id;
        py::object idx;  // the arrival position when the record has none
        size_t arrival;
        py::object chunk;
    };
    std::vector<Entry> entries;
    for (py::handle chunk : chunks) {
        decoding(chunk, "Pending write", [&] {
            py::object record = chunk.attr("metadata");
            const size_t arrival = entries.size();
            entries.push_back({get(record, "task_path").is_none() ? py::str("") : py::str(get(record, "task_path")),
                               py::str(record["task_id"]), record.attr("get")("idx", arrival), arrival,
                               py::reinterpret_borrow<py::object>(chunk)});
            return py::object(py::none());
        });
    }
    // In order of (task path, task id, index, arrival), compared as Python compares such tuples.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (int path = PyUnicode_Compare(a.task_path.ptr(), b.task_path.ptr()); path != 0) {
            return path < 0;
        }
        if (int task = PyUnicode_Compare(a.task_id.ptr(), b.task_id.ptr()); task != 0) {
            return task < 0;
        }
        if (!compare(a.idx, b.idx, Py_EQ)) {
            return compare(a.idx, b.idx, Py_LT);
        }
        return a.arrival < b.arrival;
    });
    py::object serde = self.attr("serde");
    py::list pending;
    py::dict position_of;  // (task id, index) -> position in `pending`
    for (const Entry &entry : entries) {
        const py::object &chunk = entry.chunk;
        py::tuple slot = py::make_tuple(entry.task_id, entry.idx);
        bool special = py::int_(entry.idx).cast<long>() < 0;
        if (position_of.contains(slot) && !special) {
            continue;
        }
        py::object write = decoding(chunk, "Pending write", [&] {
            py::object record = chunk.attr("metadata");
            py::object content = json_module().attr("loads")(chunk.attr("content"));
            return py::object(
                py::make_tuple(record["task_id"], record["channel"], load_typed_pair(serde, content["value"])));
        });
        if (position_of.contains(slot)) {
            pending[position_of[slot]] = write;
        } else {
            position_of[slot] = py::len(pending);
            pending.append(write);
        }
    }
    return pending;
}

// The write records `writes` selects; an ordered store is read in pages by record id, so a store's
// default limit never hides writes.
Coro write_records_where(py::object self, py::object writes) {
    const char *message = "Failed to retrieve writes. Check the datastore connection and retry.";
    if (!ordered_queries(self)) {
        py::object found = co_await retrieve(self, writes, py::none(), message);
        co_return found;
    }
    vp::Local chunks = py::list();
    vp::Local options = query_options(self, kPageSize, Order::highest_id_first);
    vp::Local condition = py::object(writes);
    for (;;) {
        py::list page = co_await retrieve(self, condition, options, message);
        chunks.attr("extend")(page);
        if (page.size() < static_cast<size_t>(kPageSize)) {
            break;
        }
        condition = both(writes, filters().attr("lt")("id", page[page.size() - 1].attr("id")));
    }
    co_return chunks;
}

}  // namespace

Coro fetch_pending_writes(py::object self, py::object thread_id, py::object ns, py::object checkpoint_id) {
    vp::Local writes_of_checkpoint;
    {
        py::list conditions;  // most selective first: stores select candidates by the leading equality
        conditions.append(eq(self, "checkpoint_id", checkpoint_id));
        conditions.append(eq(self, "thread_id", thread_id));
        conditions.append(eq(self, "checkpoint_ns", ns));
        conditions.append(eq(self, "record_type", py::str("write")));
        writes_of_checkpoint = all_of(conditions);
    }
    vp::Local chunks = co_await write_records_where(self, writes_of_checkpoint);
    co_return pending_writes_of(self, chunks);
}

// The pending writes of the checkpoint records `chunks`, read with one query: a dict from each record's
// key to its writes.
Coro fetch_pending_writes_of(py::object self, py::object chunks) {
    vp::Local writes;
    {
        py::dict keys;
        py::dict threads;
        py::list ids;
        for (py::handle chunk : chunks) {
            py::object key = decoding(chunk, "Checkpoint", [&] { return py::object(record_key(chunk)); });
            if (!keys.contains(key)) {
                keys[key] = py::none();
                auto [thread_id, ns, checkpoint_id] = fields<3>(key);
                threads[thread_id] = py::none();
                ids.append(checkpoint_id);
            }
        }
        py::list conditions;
        conditions.append(filters().attr("in_")(field(self, "checkpoint_id"), ids));
        if (py::len(threads) == 1) {
            for (auto [thread_id, unused] : threads) {
                conditions.append(eq(self, "thread_id", thread_id));
            }
        }
        conditions.append(eq(self, "record_type", py::str("write")));
        writes = all_of(conditions);
    }
    vp::Local found = co_await write_records_where(self, writes);
    py::dict grouped;
    for (py::handle chunk : chunks) {
        grouped[decoding(chunk, "Checkpoint", [&] { return py::object(record_key(chunk)); })] = py::list();
    }
    for (py::handle chunk : found) {
        py::object key = decoding(chunk, "Pending write", [&] { return py::object(record_key(chunk)); });
        if (grouped.contains(key)) {
            grouped[key].attr("append")(chunk);
        }
    }
    py::dict pending;
    for (auto [key, records] : grouped) {
        pending[key] = pending_writes_of(self, records);
    }
    co_return pending;
}

// (thread id, namespace, checkpoint id) of a checkpoint or write record.
py::tuple record_key(py::handle chunk) {
    py::object record = chunk.attr("metadata");
    return py::make_tuple(py::str(record["thread_id"]), namespace_text(get(record, "checkpoint_ns")),
                          py::str(record["checkpoint_id"]));
}

}  // namespace vorl::checkpoint::saver
