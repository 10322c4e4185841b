// DataStoreSaver members: reading a checkpoint (the one a configuration names, or the newest); the pending
// writes stored for it are read by data_store_saver.pending_writes.cpp.
#include "vorl_pipeline/pipeline/checkpoint/data_store_saver.parts.hpp"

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
    py::object fetching = self.attr(VP_STR("_fetch_pending_writes"))(
        key.thread_id, key.ns,
        decoding(chunk, "Checkpoint", [&] { return py::object(chunk.attr("metadata")["checkpoint_id"]); }));
    vp::Local pending_writes = co_await fetching;
    auto [checkpoint, metadata] = fields<2>(self.attr(VP_STR("_deserialize_chunk"))(chunk));
    co_return self.attr(VP_STR("_create_checkpoint_tuple"))(
        py::arg("chunk") = chunk, py::arg("checkpoint") = checkpoint, py::arg("metadata") = metadata,
        py::arg("pending_writes") = pending_writes);
}

}  // namespace vorl::checkpoint::saver
