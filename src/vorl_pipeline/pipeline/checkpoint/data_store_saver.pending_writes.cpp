// DataStoreSaver members: the pending writes of stored write records, decoded in LangGraph's write order.
#include "vorl_pipeline/pipeline/checkpoint/data_store_saver.parts.hpp"

#include <algorithm>
#include <vector>

namespace vorl::checkpoint::saver {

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
    // In order of (task path, task id, index, arrival), compared as Python compares such tuples; the entries stay
    // where they are (sorting pointers to them compiles to a third of the code sorting them would).
    std::vector<const Entry *> ordered;
    for (const Entry &entry : entries) {
        ordered.push_back(&entry);
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const Entry *a, const Entry *b) {
        if (int path = PyUnicode_Compare(a->task_path.ptr(), b->task_path.ptr()); path != 0) {
            return path < 0;
        }
        if (int task = PyUnicode_Compare(a->task_id.ptr(), b->task_id.ptr()); task != 0) {
            return task < 0;
        }
        if (!compare(a->idx, b->idx, Py_EQ)) {
            return compare(a->idx, b->idx, Py_LT);
        }
        return a->arrival < b->arrival;
    });
    py::object serde = self.attr("serde");
    py::list pending;
    py::dict position_of;  // (task id, index) -> position in `pending`
    for (const Entry *sorted : ordered) {
        const Entry &entry = *sorted;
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

}  // namespace vorl::checkpoint::saver
