// Private to the module vorl_pipeline.pipeline.checkpoint.data_store_saver: what its parts
// (data_store_saver.<concern>.cpp) share. data_store_saver.cpp builds the classes and holds the saver's
// construction and configuration; the parts hold decoding, writing, reading (checkpoints; pending writes put in
// order) and listing, and the helpers they share (data_store_saver.shared.cpp).
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

#include <array>
#include <initializer_list>
#include <string>

namespace vorl::checkpoint::saver {
namespace py = pybind11;
using vorl::errors::type_error;
using vorl::errors::value_error;
using vp::Coro;

constexpr long kPageSize = 500;

inline py::handle saver_error() {
    return VP_IMPORT("vorl_pipeline.pipeline.checkpoint.exceptions", "CheckpointSaverError");
}
inline py::handle id_mismatch_error() {
    return VP_IMPORT("vorl_pipeline.pipeline.checkpoint.exceptions", "CheckpointIdMismatchError");
}
inline const py::object &filters() { return VP_MODULE_OBJ("vorl_datastore.core.filters.filter"); }
inline const py::object &json_module() { return VP_MODULE_OBJ("json"); }

inline std::string redacted(py::handle text) { return vorl::redaction::redact_secrets(vp::safe_str(text)); }

// The first `N` values of a record (a tuple, or any sequence), in order, for structured bindings.
template <size_t N>
std::array<py::object, N> fields(py::handle record) {
    std::array<py::object, N> values;
    for (size_t i = 0; i < N; ++i) {
        values[i] = record[py::int_(i)];
    }
    return values;
}

// ---- data_store_saver.shared.cpp ------------------------------------------------------------------------

// `a <op> b` as Python compares them (Py_EQ, Py_LT, ...), with the comparison's errors raised.
bool compare(py::handle a, py::handle b, int op);

// The "configurable" part of a run configuration; an empty one when it is missing or None.
py::object configurable_of(py::handle config);
py::object get(py::handle mapping, const char *key);
// A checkpoint namespace as text; a missing or None namespace is the root namespace "".
py::str namespace_text(py::handle ns);
// True for a checkpoint id text that names a checkpoint (not empty, not the text form of None).
bool names_checkpoint(py::handle checkpoint_id);
py::dict run_config(py::handle thread_id, py::handle ns, py::handle checkpoint_id);

bool ordered_queries(py::handle self);
bool atomic_creates(py::handle self);
bool takes_keyword(py::handle function, const char *name);

py::object field(py::handle self, const char *key);
py::object eq(py::handle self, const char *key, py::handle value);
py::object lt(py::handle self, const char *key, py::handle value);
py::object all_of(py::list conditions);
py::object both(py::handle first, py::handle second);
py::object checkpoints_of(py::handle self, py::handle thread_id, py::handle ns);

enum class Order { store, newest_checkpoint_first, highest_id_first };

// At most `limit` records in `order`, where the store can order (else in the store's order).
py::object query_options(py::handle self, long limit, Order order = Order::store);

// A record id: with atomic creates derived from the parts that identify the record, else random.
py::str record_id(py::handle self, std::initializer_list<py::handle> parts);
// The stored form of a value: [type name, serialized bytes as hexadecimal text].
py::list typed_pair(py::handle serde, py::handle value);
py::object load_typed_pair(py::handle serde, py::handle pair);
py::object make_chunk(py::handle id, py::handle content, py::handle metadata);
// A field of a stored record as text for an error message; never raises.
std::string record_field(py::handle chunk, const char *key);

// Runs `decode` on a stored record; its failure becomes CheckpointSaverError naming the record.
template <typename Decode>
py::object decoding(py::handle chunk, const char *kind, Decode &&decode) {
    py::object failure;
    try {
        return decode();
    } catch (py::error_already_set &e) {
        if (e.matches(saver_error())) {
            throw;
        }
        failure = vp::catch_exception(e);
    }
    vp::raise_from(saver_error(),
                   std::string(kind) + " record " + record_field(chunk, "id") + " of thread " +
                       record_field(chunk, "thread_id") + " at checkpoint " + record_field(chunk, "checkpoint_id") +
                       " cannot be decoded. Check the stored record or delete the thread, then retry.",
                   failure);
}

// Awaits `fulltext_capability.<method>(collection=namespace, **kwargs)`: see data_store_saver.shared.cpp.
Coro store_call(py::object self, const char *method, py::dict kwargs, std::string message,
                std::string duplicate_message = {});
// Stores `records`; `on_conflict` (atomic stores only) says what a stored record id does.
Coro create(py::object self, py::object records, const char *on_conflict, std::string message,
            std::string duplicate_message = {});
// The records that match `condition`, at most as many as `options` allows (None: the store's defaults).
Coro retrieve(py::object self, py::object condition, py::object options, std::string message);

// ---- the members each part defines (data_store_saver.cpp adds them to the classes) ----------------------

// data_store_saver.writes.cpp
Coro put(py::object self, py::object config, py::object checkpoint, py::object metadata, py::object);
Coro check_for_collision(py::object self, py::object thread_id, py::object ns, py::object checkpoint_id);
Coro put_writes(py::object self, py::object config, py::object writes, py::object task_id, py::object task_path);

// data_store_saver.decoding.cpp
// The serializer a saver made without one decodes with: LangGraph's safe types and the library family's records.
py::object default_serde();
py::object with_graph_allowlist(py::handle self, py::handle graph, py::handle extra_schemas);
py::object deserialize_chunk(py::handle self, py::handle chunk);
py::object create_checkpoint_tuple(py::handle, py::handle chunk, py::handle checkpoint, py::handle metadata,
                                   py::handle pending_writes);
// Newest checkpoint first: descending text order of the record's checkpoint id, stable, records without one last.
py::object sort_chunks_by_checkpoint_id_desc(py::handle chunks);

// data_store_saver.reads.cpp
Coro get_tuple(py::object self, py::object config);
Coro fetch_pending_writes(py::object self, py::object thread_id, py::object ns, py::object checkpoint_id);
Coro fetch_pending_writes_of(py::object self, py::object chunks);
// (thread id, namespace, checkpoint id) of a stored record.
py::tuple record_key(py::handle chunk);

// data_store_saver.pending_writes.cpp
// The pending writes of the write records `chunks` as (task id, channel, value), in LangGraph's write order.
py::list pending_writes_of(py::handle self, py::handle chunks);

// data_store_saver.listing.cpp
py::object build_list_query(py::handle self, py::handle config, py::handle before, py::handle limit,
                            py::handle filter_dict);
bool match_metadata_filter(py::handle, py::handle metadata, py::handle filter_dict);
py::object make_listing(py::handle self, py::handle config, py::handle filter, py::handle before, py::handle limit);
void listing_init(py::handle self, py::handle saver, py::handle config, py::handle filter, py::handle before,
                  py::handle limit);
Coro listing_next(py::object self);

}  // namespace vorl::checkpoint::saver
