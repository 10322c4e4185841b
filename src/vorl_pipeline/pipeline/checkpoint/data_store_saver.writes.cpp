// DataStoreSaver members: writing checkpoints (one create, atomic or after a look for a stored one) and
// pending writes (one record per write, idempotent where the store creates atomically).
#include "vorl_pipeline/pipeline/checkpoint/data_store_saver.parts.hpp"
#include "vorl_pipeline/pipeline/checkpoint/metadata_copy.hpp"

#include <string>

namespace vorl::checkpoint::saver {
namespace {

// One checkpoint write: the records to store, the configuration naming the new checkpoint and its id text. Made
// inside a coroutine body, its members are frame locals.
struct CheckpointWrite {
    vp::Local records;
    vp::Local config;
    vp::Local checkpoint_id;
};

// Builds the whole record before `put` touches the store, so a missing key or a value that cannot
// be serialized raises with nothing written. The checkpoint id in `config` is the parent; the new
// id comes from `checkpoint["id"]`.
CheckpointWrite checkpoint_record(py::handle self, py::handle config, py::handle checkpoint, py::handle metadata) {
    auto [thread_id, ns, parent] = fields<3>(self.attr(VP_STR("_get_config_values"))(config));
    py::object checkpoint_id = checkpoint["id"];
    py::str checkpoint_text(checkpoint_id);
    // The run's metadata and scalar configurable entries join the checkpoint's, as LangGraph's savers keep them.
    py::object merged = VP_IMPORT("langgraph.checkpoint.base", "get_checkpoint_metadata")(config, metadata);
    py::object serde = self.attr("serde");
    py::dict content;
    // Serialized bytes cannot go into JSON, so both values are stored as typed pairs with
    // hexadecimal text.
    content["checkpoint"] = typed_pair(serde, checkpoint);
    content["metadata"] = typed_pair(serde, merged);
    py::dict record;
    record["thread_id"] = thread_id;
    record["checkpoint_ns"] = ns;
    record["checkpoint_id"] = checkpoint_text;
    record["record_type"] = "checkpoint";
    record["created_at"] = checkpoint["ts"];
    // Keys set above win: a metadata entry named "record_type" or "thread_id" must not replace a
    // field that the store's filters select by.
    for (auto [key, value] : py::dict(merged)) {
        if (!record.contains(key) && vorl::checkpoint::copyable_entry(key, value)) {
            record[key] = value;
        }
    }
    // A first checkpoint has no parent. The field is then left out, not stored as "" or "None".
    if (names_checkpoint(parent)) {
        record["parent_checkpoint_id"] = parent;
    }
    py::list records;
    // With atomic creates, the same thread, namespace and checkpoint id give the same record id,
    // which lets the store notice a second create.
    records.append(make_chunk(record_id(self, {py::str("checkpoint"), thread_id, ns, checkpoint_text}),
                              json_module().attr("dumps")(content), record));
    // The returned configuration carries the id as the checkpoint holds it; the record and its id
    // use the text form.
    return CheckpointWrite{records, run_config(thread_id, ns, checkpoint_id), checkpoint_text};
}

// The collision test a store without atomic creates makes before a checkpoint write.
py::object collision_test(py::handle self, py::handle config, py::handle checkpoint_id) {
    // The id in `config` is the parent's, so it is ignored and the new checkpoint's id is tested.
    // The result still has to be awaited.
    auto [thread_id, ns, unused_id] = fields<3>(self.attr(VP_STR("_get_config_values"))(config));
    return self.attr(VP_STR("_check_for_collision"))(thread_id, ns, checkpoint_id);
}

// The writes of one task as records: its regular writes, and its special ones (errors, interrupts, ...), which
// replace what the task wrote before on the same channel kind. Made inside a coroutine body, its members are
// frame locals.
struct TaskWriteRecords {
    vp::Local regular;
    vp::Local special;
};

TaskWriteRecords write_records(py::handle self, py::handle config, py::handle writes, py::handle task_id,
                               py::handle task_path) {
    py::object configurable = config.attr("get")(VP_STR("configurable"));
    py::object thread_id = configurable.is_none() ? py::none() : get(configurable, "thread_id");
    py::object checkpoint_id = configurable.is_none() ? py::none() : get(configurable, "checkpoint_id");
    // Empty values count as missing. Past this check `configurable` is not None, which the read of
    // "checkpoint_ns" relies on.
    if (thread_id.is_none() || !vp::truthy(thread_id) || checkpoint_id.is_none() || !vp::truthy(checkpoint_id)) {
        vp::raise(value_error(), "Missing thread_id or checkpoint_id. Provide both and retry.");
    }
    py::str thread_text(thread_id);
    py::str ns = namespace_text(get(configurable, "checkpoint_ns"));
    py::str checkpoint_text(checkpoint_id);
    py::str task_text(task_id);
    py::object serde = self.attr("serde");
    const py::object &special_index = VP_IMPORT("langgraph.checkpoint.base", "WRITES_IDX_MAP");
    py::list regular;
    py::list special;
    long position = 0;
    for (py::handle item : writes) {
        // The conversion accepts any iterable, so a two-item list passes as a pair too.
        py::tuple write(py::reinterpret_borrow<py::object>(item));
        if (write.size() != 2) {
            vp::raise(PyExc_ValueError, "A pending write must be a (channel, value) pair.");
        }
        py::object channel = write[0];
        bool is_special = special_index.contains(channel);
        // Special writes take their fixed index by channel, others their place in `writes`. The
        // position advances for both: regular, special, regular gives 0, the mapped index, 2.
        py::object index = is_special ? special_index[channel] : py::int_(position);
        ++position;
        py::dict content;
        content["value"] = typed_pair(serde, write[1]);
        py::dict record;
        record["thread_id"] = thread_text;
        record["checkpoint_ns"] = ns;
        record["checkpoint_id"] = checkpoint_text;
        record["record_type"] = "write";
        record["task_id"] = task_text;
        record["task_path"] = py::str(task_path);
        record["channel"] = py::str(channel);
        record["idx"] = index;
        // Task and index identify a write, not its channel or value: with atomic creates,
        // repeating the call with the same list yields the same record ids.
        py::object chunk =
            make_chunk(record_id(self, {py::str("write"), thread_text, ns, checkpoint_text, task_text, index}),
                       json_module().attr("dumps")(content), record);
        (is_special ? special : regular).append(chunk);
    }
    return TaskWriteRecords{regular, special};
}

}  // namespace

Coro put(py::object self, py::object config, py::object checkpoint, py::object metadata, py::object) {
    const CheckpointWrite written = checkpoint_record(self, config, checkpoint, metadata);
    std::string checkpoint_id = redacted(written.checkpoint_id);
    // Without atomic creates record ids are random, so the store cannot recognise a repeated
    // checkpoint by id; this query looks for it instead.
    if (!atomic_creates(self)) {
        vp::Local testing = collision_test(self, config, written.checkpoint_id);
        co_await testing;
    }
    // With "error", an atomic store's duplicate error becomes CheckpointIdMismatchError with the
    // second message; other failures become CheckpointSaverError with the first.
    co_await create(
        self, written.records, "error", "Failed to create checkpoint. Check the datastore connection and retry.",
        "Checkpoint " + checkpoint_id + " already exists. Use a new checkpoint ID or load the existing checkpoint.");
    co_return written.config;
}

Coro check_for_collision(py::object self, py::object thread_id, py::object ns, py::object checkpoint_id) {
    vp::Local condition;
    {
        py::list conditions;
        conditions.append(eq(self, "thread_id", thread_id));
        conditions.append(eq(self, "checkpoint_ns", ns));
        conditions.append(eq(self, "checkpoint_id", checkpoint_id));
        // Pending writes carry the same thread, namespace and checkpoint id; without this
        // condition they would count as a collision.
        conditions.append(eq(self, "record_type", py::str("checkpoint")));
        condition = all_of(conditions);
    }
    // One record is enough, since only its existence matters.
    py::object found = co_await retrieve(
        self, condition, query_options(self, 1),
        "Datastore connection failed during collision check. Check the datastore connection and retry.");
    if (vp::truthy(found)) {
        vp::raise(id_mismatch_error(), "Checkpoint " + redacted(checkpoint_id) +
                                           " already exists. Use a new checkpoint ID or load the existing checkpoint.");
    }
    co_return py::none();
}

Coro put_writes(py::object self, py::object config, py::object writes, py::object task_id, py::object task_path) {
    // Nothing to write returns before the configuration is checked, so missing ids raise no error
    // here.
    if (!vp::truthy(writes)) {
        co_return py::none();
    }
    const TaskWriteRecords records = write_records(self, config, writes, task_id, task_path);
    const char *message = "Failed to create writes. Check the datastore connection and retry.";
    if (!atomic_creates(self)) {
        // One create takes both kinds, with no conflict rule passed on. Repeated calls add further
        // records, and `pending_writes_of` settles them when reading: first regular, last special.
        vp::Local all = records.regular + records.special;
        // An iterator can be truthy and still yield no writes.
        if (vp::truthy(all)) {
            co_await create(self, all, nullptr, message);
        }
        co_return py::none();
    }
    // A task's regular writes are stored once; its special writes replace.
    for (auto [kind, on_conflict] : {std::pair{&records.regular, "skip"}, std::pair{&records.special, "replace"}}) {
        // The two creates are separate, so the second can fail after the first has stored its
        // records. A retry with the same writes skips those and goes on to the special ones.
        if (vp::truthy(*kind)) {
            co_await create(self, *kind, on_conflict, message);
        }
    }
    co_return py::none();
}

}  // namespace vorl::checkpoint::saver
