// DataStoreSaver members: reading a checkpoint (the one a configuration names, or the newest) and the
// pending writes stored for it (put in order by data_store_saver.pending_writes.cpp).
#include "vorl_pipeline/pipeline/checkpoint/data_store_saver.parts.hpp"

#include <string>
#include <utility>

namespace vorl::checkpoint::saver {
namespace {

// The checkpoint a configuration names, as `_get_config_values` gives it: thread id, namespace and checkpoint id
// ("None" for the newest). Made inside a coroutine body, its members are frame locals.
struct CheckpointKey {
    vp::Local thread_id;
    vp::Local ns;
    vp::Local checkpoint_id;
};

CheckpointKey checkpoint_key(py::handle self, py::handle config) {
    auto [thread_id, ns, checkpoint_id] = fields<3>(self.attr(VP_STR("_get_config_values"))(config));
    return CheckpointKey{thread_id, ns, checkpoint_id};
}

// A read of the store: a filter condition and query options. Made inside a coroutine body, its members are frame
// locals.
struct Query {
    vp::Local condition;
    vp::Local options;
};

// The read of the checkpoint that `key` names, or of the newest of the thread and namespace.
Query checkpoint_query(py::handle self, const CheckpointKey &key) {
    py::object condition = checkpoints_of(self, key.thread_id, key.ns);
    if (names_checkpoint(key.checkpoint_id)) {
        return Query{both(condition, eq(self, "checkpoint_id", key.checkpoint_id)), query_options(self, 1)};
    }
    long limit = ordered_queries(self) ? 1 : kPageSize;
    return Query{condition, query_options(self, limit, Order::newest_checkpoint_first)};
}

// The record a checkpoint read settles on: the first found, or the newest of a latest read the store
// could not order.
py::object chosen_record(py::handle self, const CheckpointKey &key, py::handle found) {
    if (names_checkpoint(key.checkpoint_id) || ordered_queries(self)) {
        return found[py::int_(0)];
    }
    return self.attr(VP_STR("_sort_chunks_by_checkpoint_id_desc"))(found)[py::int_(0)];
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
        py::object last_id = page[page.size() - 1].attr("id");
        condition = both(writes, vp::call_method(filters(), VP_STR("lt"), VP_STR("id"), last_id));
    }
    co_return chunks;
}

}  // namespace

Coro get_tuple(py::object self, py::object config) {
    const CheckpointKey key = checkpoint_key(self, config);
    vp::Local found;
    {
        const Query query = checkpoint_query(self, key);
        found = co_await retrieve(self, query.condition, query.options,
                                  "Failed to retrieve checkpoint. Check the datastore connection and retry.");
    }
    if (!vp::truthy(found)) {
        co_return py::none();
    }
    vp::Local chunk = chosen_record(self, key, found);
    found = py::object();
    py::object fetching = vp::call_method(
        self, VP_STR("_fetch_pending_writes"), key.thread_id, key.ns,
        decoding(chunk, "Checkpoint", [&] { return py::object(chunk.attr("metadata")["checkpoint_id"]); }));
    vp::Local pending_writes = co_await fetching;
    auto [checkpoint, metadata] = fields<2>(vp::call_method(self, VP_STR("_deserialize_chunk"), chunk));
    co_return self.attr(VP_STR("_create_checkpoint_tuple"))(
        py::arg("chunk") = chunk, py::arg("checkpoint") = checkpoint, py::arg("metadata") = metadata,
        py::arg("pending_writes") = pending_writes);
}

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
        conditions.append(vp::call_method(filters(), VP_STR("in_"), field(self, "checkpoint_id"), ids));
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
