// DataStoreSaver helpers its parts share: configuration values, store features, filters and query
// options, record ids and stored values, calls of the store's full-text capability.
#include "vorl_pipeline/pipeline/checkpoint/data_store_saver.parts.hpp"

#include <string>

namespace vorl::checkpoint::saver {

// `a <op> b` as Python compares them (Py_EQ, Py_LT, ...), with the comparison's errors raised.
bool compare(py::handle a, py::handle b, int op) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

// --- configuration values -------------------------------------------------------------------------

// The "configurable" part of a run configuration; an empty one when it is missing or None.
py::object configurable_of(py::handle config) {
    py::object configurable = config.attr("get")(VP_STR("configurable"));
    return configurable.is_none() ? py::dict() : configurable;
}

py::object get(py::handle mapping, const char *key) { return mapping.attr("get")(key); }

// A checkpoint namespace as text; a missing or None namespace is the root namespace "".
py::str namespace_text(py::handle ns) { return ns.is_none() ? py::str("") : py::str(ns); }

// True for a checkpoint id text that names a checkpoint (not empty, not the text form of None).
bool names_checkpoint(py::handle checkpoint_id) {
    return !checkpoint_id.is_none() && vp::truthy(checkpoint_id) && !py::str(checkpoint_id).equal(py::str("None"));
}

py::dict run_config(py::handle thread_id, py::handle ns, py::handle checkpoint_id) {
    py::dict configurable;
    configurable["thread_id"] = thread_id;
    configurable["checkpoint_ns"] = ns;
    configurable["checkpoint_id"] = checkpoint_id;
    py::dict config;
    config["configurable"] = configurable;
    return config;
}

// --- store features -------------------------------------------------------------------------------

bool ordered_queries(py::handle self) { return vp::truthy(self.attr(VP_STR("_ordered_queries"))); }
bool atomic_creates(py::handle self) { return vp::truthy(self.attr(VP_STR("_atomic_creates"))); }

bool takes_keyword(py::handle function, const char *name) {
    try {
        return VP_IMPORT("inspect", "signature")(function).attr("parameters").contains(name);
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);  // no signature to read: the plain interface
        return false;
    }
}

// --- filters and query options --------------------------------------------------------------------

py::object field(py::handle self, const char *key) { return self.attr(VP_STR("_prefix"))(key); }
py::object eq(py::handle self, const char *key, py::handle value) {
    return filters().attr("eq")(field(self, key), value);
}
py::object lt(py::handle self, const char *key, py::handle value) {
    return filters().attr("lt")(field(self, key), value);
}
py::object all_of(py::list conditions) { return filters().attr("and_")(*conditions); }
py::object both(py::handle first, py::handle second) {
    py::list conditions;
    conditions.append(first);
    conditions.append(second);
    return all_of(conditions);
}

py::object checkpoints_of(py::handle self, py::handle thread_id, py::handle ns) {
    py::list conditions;
    conditions.append(eq(self, "thread_id", thread_id));
    conditions.append(eq(self, "checkpoint_ns", ns));
    conditions.append(eq(self, "record_type", py::str("checkpoint")));
    return all_of(conditions);
}

// At most `limit` records in `order`, where the store can order (else in the store's order). Query options
// are values: each is built once per saver.
py::object query_options(py::handle self, long limit, Order order) {
    if (!ordered_queries(self)) {
        order = Order::store;
    }
    py::dict made = self.attr(VP_STR("_options_made"));
    py::tuple key = py::make_tuple(limit, static_cast<int>(order));
    if (PyObject *known = vp::dict_entry(made, key)) {
        return py::reinterpret_borrow<py::object>(known);
    }
    py::object options_type = self.attr(VP_STR("_query_options"));
    py::object options;
    if (order == Order::store) {
        options = options_type(py::arg("limit") = limit);
    } else {
        py::list fields;
        fields.append(order == Order::highest_id_first ? py::str("-id")
                                                       : py::str("-{}").format(field(self, "checkpoint_id")));
        options = options_type(py::arg("limit") = limit, py::arg("order_by") = fields);
    }
    made[key] = options;
    return options;
}

// --- records --------------------------------------------------------------------------------------

// A record id: with atomic creates derived from the parts that identify the record, else random.
py::str record_id(py::handle self, std::initializer_list<py::handle> parts) {
    if (!atomic_creates(self)) {
        return py::str(VP_IMPORT("uuid", "uuid4")());
    }
    py::list key;
    for (py::handle part : parts) {
        key.append(part);
    }
    const py::object &id_namespace =
        VP_CACHED(vp::Module::import("uuid").attr("UUID")("8f0c6c8e-3d5b-4d0e-9a57-2f1b6c4e7a10"));
    return py::str(VP_IMPORT("uuid", "uuid5")(id_namespace, json_module().attr("dumps")(key)));
}

// The stored form of a value: [type name, serialized bytes as hexadecimal text].
py::list typed_pair(py::handle serde, py::handle value) {
    auto [type_name, data] = fields<2>(serde.attr("dumps_typed")(value));
    py::list pair;
    pair.append(type_name);
    pair.append(data.attr("hex")());
    return pair;
}

py::object load_typed_pair(py::handle serde, py::handle pair) {
    const py::object &from_hex = VP_CACHED(vp::Module::import("builtins").attr("bytes").attr("fromhex"));
    auto [type_name, hex_text] = fields<2>(pair);
    return serde.attr("loads_typed")(py::make_tuple(type_name, from_hex(hex_text)));
}

py::object make_chunk(py::handle id, py::handle content, py::handle metadata) {
    return VP_IMPORT("vorl_core.schema.chunk", "Chunk")(py::arg("id") = id, py::arg("content") = content,
                                                        py::arg("metadata") = metadata);
}

// A field of a stored record as text for an error message; never raises.
std::string record_field(py::handle chunk, const char *key) {
    try {
        py::object metadata = chunk.attr("metadata");
        return redacted(key == std::string("id") ? chunk.attr("id") : metadata.attr("get")(key, "unknown"));
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
        return "unknown";
    }
}

// --- store calls ----------------------------------------------------------------------------------

// Awaits `fulltext_capability.<method>(collection=namespace, **kwargs)`. An ordinary error becomes
// CheckpointSaverError(message) with the error as cause; when `duplicate_message` is given, a record id
// the store holds already becomes CheckpointIdMismatchError(duplicate_message).
Coro store_call(py::object self, const char *method, py::dict kwargs, std::string message,
                std::string duplicate_message) {
    vp::Local failure;
    try {
        kwargs["collection"] = self.attr(VP_STR("namespace"));
        py::object call = self.attr(VP_STR("fulltext_capability")).attr(method)(**kwargs);
        py::object result = co_await call;
        co_return result;
    } catch (py::error_already_set &e) {
        if (e.matches(id_mismatch_error())) {
            throw;
        }
        failure = vp::catch_exception(e);
    }
    if (!duplicate_message.empty() &&
        vp::isinstance(failure, VP_IMPORT("vorl_datastore.exceptions", "DuplicateRecordError"))) {
        vp::raise(id_mismatch_error(), duplicate_message);
    }
    vp::raise_from(saver_error(), message, failure);
}

namespace {
py::dict create_arguments(py::handle self, py::handle records, const char *on_conflict) {
    py::dict kwargs;
    kwargs["data"] = records;
    if (atomic_creates(self)) {
        kwargs["on_conflict"] = on_conflict;
    }
    return kwargs;
}
}  // namespace

// Stores `records`; `on_conflict` (atomic stores only) says what a stored record id does.
Coro create(py::object self, py::object records, const char *on_conflict, std::string message,
            std::string duplicate_message) {
    co_await store_call(self, "create", create_arguments(self, records, on_conflict), std::move(message),
                        std::move(duplicate_message));
    co_return py::none();
}

namespace {
py::dict retrieve_arguments(py::handle condition, py::handle options) {
    py::dict kwargs;
    kwargs["filters"] = condition;
    if (!options.is_none()) {
        kwargs["options"] = options;
    }
    return kwargs;
}
}  // namespace

// The records that match `condition`, at most as many as `options` allows (None: the store's defaults).
Coro retrieve(py::object self, py::object condition, py::object options, std::string message) {
    py::object found =
        co_await store_call(self, "retrieve", retrieve_arguments(condition, options), std::move(message));
    co_return found;
}

}  // namespace vorl::checkpoint::saver
