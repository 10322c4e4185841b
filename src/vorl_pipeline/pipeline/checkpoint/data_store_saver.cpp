// DataStoreSaver: a LangGraph checkpoint saver that keeps checkpoints and pending writes as records of
// one collection of a data store, reached through the store's full-text capability.
//
// Record ids are derived from what identifies a record (thread, checkpoint namespace, checkpoint id,
// and for a pending write its task and index), so the store's unique ids make a second write of a
// checkpoint fail atomically and make pending writes idempotent. Every read asks the store for an
// order and pages through it, so no fetch limit hides records.
#include "native/bridge.hpp"

#include <string>

namespace {
namespace py = pybind11;
using vp::Coro;

constexpr long kPageSize = 500;

py::handle saver_error() { return VP_IMPORT("vorl_pipeline.pipeline.checkpoint.exceptions", "CheckpointSaverError"); }
py::handle id_mismatch_error() {
    return VP_IMPORT("vorl_pipeline.pipeline.checkpoint.exceptions", "CheckpointIdMismatchError");
}
py::handle value_error() { return VP_IMPORT("vorl_pipeline.exceptions", "PipelineValueError"); }
const py::object &filters() { return VP_MODULE_OBJ("vorl_datastore.core.filters.filter"); }
const py::object &json_module() { return VP_MODULE_OBJ("json"); }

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

// --- filters and query options --------------------------------------------------------------------

py::object field(py::handle self, const char *key) { return self.attr(VP_STR("_prefix"))(key); }
py::object eq(py::handle self, const char *key, py::handle value) { return filters().attr("eq")(field(self, key), value); }
py::object lt(py::handle self, const char *key, py::handle value) { return filters().attr("lt")(field(self, key), value); }
py::object all_of(py::list conditions) { return filters().attr("and_")(*conditions); }

py::object checkpoints_of(py::handle self, py::handle thread_id, py::handle ns) {
    py::list conditions;
    conditions.append(eq(self, "thread_id", thread_id));
    conditions.append(eq(self, "checkpoint_ns", ns));
    conditions.append(eq(self, "record_type", py::str("checkpoint")));
    return all_of(conditions);
}

// Records newest checkpoint first (ties by record id), the order every checkpoint read pages in.
py::list newest_first(py::handle self) {
    py::list order;
    order.append(py::str("-{}").format(field(self, "checkpoint_id")));
    order.append(py::str("-id"));
    return order;
}

py::object query_options(long limit, py::handle order_by) {
    return VP_IMPORT("vorl_datastore.core.filters", "QueryOptions")(py::arg("limit") = limit,
                                                                     py::arg("order_by") = order_by);
}

// The condition that continues a newest-first paging after the record `last`.
py::object after(py::handle self, py::handle condition, py::handle last) {
    py::object last_checkpoint = last.attr("metadata")["checkpoint_id"];
    py::object last_id = last.attr("id");
    py::list same_checkpoint;
    same_checkpoint.append(eq(self, "checkpoint_id", last_checkpoint));
    same_checkpoint.append(filters().attr("lt")("id", last_id));
    py::object older = filters().attr("or_")(lt(self, "checkpoint_id", last_checkpoint), all_of(same_checkpoint));
    py::list both;
    both.append(condition);
    both.append(older);
    return all_of(both);
}

// --- records --------------------------------------------------------------------------------------

// A record id derived from the parts that identify the record.
py::str record_id(std::initializer_list<py::handle> parts) {
    py::list key;
    for (py::handle part : parts) {
        key.append(part);
    }
    const py::object &id_namespace =
        VP_CACHED(py::module_::import("uuid").attr("UUID")("8f0c6c8e-3d5b-4d0e-9a57-2f1b6c4e7a10"));
    return py::str(VP_IMPORT("uuid", "uuid5")(id_namespace, json_module().attr("dumps")(key)));
}

// The stored form of a value: [type name, serialized bytes as hexadecimal text].
py::list typed_pair(py::handle serde, py::handle value) {
    py::object typed = serde.attr("dumps_typed")(value);
    py::list pair;
    pair.append(typed[py::int_(0)]);
    pair.append(typed[py::int_(1)].attr("hex")());
    return pair;
}

py::object load_typed_pair(py::handle serde, py::handle pair) {
    const py::object &from_hex = VP_CACHED(py::module_::import("builtins").attr("bytes").attr("fromhex"));
    return serde.attr("loads_typed")(py::make_tuple(pair[py::int_(0)], from_hex(pair[py::int_(1)])));
}

py::object make_chunk(py::handle id, py::handle content, py::handle metadata) {
    return VP_IMPORT("vorl_core.schema.chunk", "Chunk")(py::arg("id") = id, py::arg("content") = content,
                                                         py::arg("metadata") = metadata);
}

bool is_scalar(py::handle value) {
    return PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
}

// --- store calls ----------------------------------------------------------------------------------

// Awaits `fulltext_capability.<method>(collection=namespace, **kwargs)`. An ordinary error becomes
// CheckpointSaverError(message) with the error as cause; when `duplicate_message` is given, a record id
// the store holds already becomes CheckpointIdMismatchError(duplicate_message).
Coro store_call(py::object self, const char *method, py::dict kwargs, std::string message,
                std::string duplicate_message = {}) {
    py::object failure;
    try {
        kwargs["collection"] = self.attr(VP_STR("namespace"));
        py::object call = self.attr(VP_STR("fulltext_capability")).attr(method)(**kwargs);
        py::object result = co_await call;
        co_return result;
    } catch (py::error_already_set &e) {
        if (!PyErr_GivenExceptionMatches(e.value().ptr(), PyExc_Exception)) {
            throw;
        }
        failure = e.value();
    }
    if (!duplicate_message.empty() &&
        py::isinstance(failure, VP_IMPORT("vorl_datastore.exceptions", "DuplicateRecordError"))) {
        vp::raise(id_mismatch_error(), duplicate_message);
    }
    vp::raise_from(saver_error(), message, failure);
}

Coro create(py::object self, py::list records, const char *on_conflict, std::string message,
            std::string duplicate_message = {}) {
    py::dict kwargs;
    kwargs["data"] = records;
    kwargs["on_conflict"] = on_conflict;
    co_await store_call(self, "create", kwargs, std::move(message), std::move(duplicate_message));
    co_return py::none();
}

Coro retrieve(py::object self, py::object condition, py::object options, std::string message) {
    py::dict kwargs;
    kwargs["filters"] = condition;
    kwargs["options"] = options;
    py::object found = co_await store_call(self, "retrieve", kwargs, std::move(message));
    co_return found;
}

// --- construction and configuration ---------------------------------------------------------------

void init(py::handle self, py::handle data_store, py::handle ns, py::handle serde) {
    py::object chosen = py::reinterpret_borrow<py::object>(serde);
    if (chosen.is_none()) {
        // Stored records decode to safe types only: store contents never import arbitrary classes.
        chosen = VP_IMPORT("langgraph.checkpoint.serde.jsonplus", "JsonPlusSerializer")(
            py::arg("allowed_msgpack_modules") = py::none());
    }
    VP_IMPORT("langgraph.checkpoint.base", "BaseCheckpointSaver").attr("__init__")(self, py::arg("serde") = chosen);
    self.attr("data_store") = data_store;
    self.attr("namespace") = ns;
    py::object fulltext = VP_IMPORT("vorl_datastore.data_store.base", "CapabilityType").attr("FULLTEXT");
    int registered = PySequence_Contains(data_store.attr("registered_capabilities").ptr(), fulltext.ptr());
    if (registered < 0) {
        throw py::error_already_set();
    }
    if (registered == 0) {
        data_store.attr("with_fulltext")();
    }
    py::object failure;
    try {
        self.attr("fulltext_capability") = data_store.attr("fulltext");
    } catch (py::error_already_set &e) {
        if (!PyErr_GivenExceptionMatches(e.value().ptr(), PyExc_Exception)) {
            throw;
        }
        failure = e.value();
    }
    if (failure) {
        vp::raise_from(value_error(),
                       "Datastore does not support full-text search. Use a datastore with the full-text capability.",
                       failure);
    }
}

py::object config_specs(py::handle) {
    const py::object &spec = VP_IMPORT("langchain_core.runnables", "ConfigurableFieldSpec");
    py::handle text = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    py::list specs;
    for (auto [id, name] : {std::pair{"thread_id", "Thread ID"}, std::pair{"checkpoint_ns", "Checkpoint Namespace"},
                            std::pair{"checkpoint_id", "Checkpoint ID"}}) {
        specs.append(spec(py::arg("id") = id, py::arg("name") = name, py::arg("annotation") = text,
                          py::arg("default") = "", py::arg("is_shared") = true));
    }
    return specs;
}

// (thread id, checkpoint namespace, checkpoint id) as texts; the id is "None" when none is given.
py::object config_values(py::handle, py::handle config) {
    py::object configurable = configurable_of(config);
    py::object thread_id = get(configurable, "thread_id");
    if (thread_id.is_none() || !vp::truthy(thread_id)) {
        vp::raise(value_error(), "Missing thread_id in the configurable config. Set thread_id under configurable and retry.");
    }
    return py::make_tuple(py::str(thread_id), namespace_text(get(configurable, "checkpoint_ns")),
                          py::str(get(configurable, "checkpoint_id")));
}

py::object prefix(py::handle self, py::handle key) {
    std::string store = py::str(py::type::handle_of(self.attr("data_store")).attr("__name__"));
    for (char &c : store) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (store.find("elastic") != std::string::npos || store.find("opensearch") != std::string::npos) {
        return py::str("metadata.{}").format(key);
    }
    return py::reinterpret_borrow<py::object>(key);
}

// --- decoding -------------------------------------------------------------------------------------

py::object deserialize_chunk(py::handle self, py::handle chunk) {
    py::object content = json_module().attr("loads")(chunk.attr("content"));
    py::object serde = self.attr("serde");
    return py::make_tuple(load_typed_pair(serde, content["checkpoint"]), load_typed_pair(serde, content["metadata"]));
}

py::object create_checkpoint_tuple(py::handle, py::handle chunk, py::handle checkpoint, py::handle metadata,
                                   py::handle pending_writes) {
    py::object record = chunk.attr("metadata");
    py::object thread_id = record["thread_id"];
    py::object ns = record["checkpoint_ns"];
    py::object parent = get(record, "parent_checkpoint_id");
    py::object parent_config = names_checkpoint(parent) ? py::object(run_config(thread_id, ns, parent)) : py::none();
    return VP_IMPORT("langgraph.checkpoint.base", "CheckpointTuple")(
        py::arg("config") = run_config(thread_id, ns, record["checkpoint_id"]), py::arg("checkpoint") = checkpoint,
        py::arg("metadata") = metadata, py::arg("pending_writes") = pending_writes,
        py::arg("parent_config") = parent_config);
}

// --- writing --------------------------------------------------------------------------------------

Coro put(py::object self, py::object config, py::object checkpoint, py::object metadata, py::object) {
    py::object values = self.attr(VP_STR("_get_config_values"))(config);
    py::object thread_id = values[py::int_(0)];
    py::object ns = values[py::int_(1)];
    py::object parent = values[py::int_(2)];
    py::object checkpoint_id = checkpoint["id"];
    py::str checkpoint_text(checkpoint_id);
    py::object serde = self.attr("serde");
    py::dict content;
    content["checkpoint"] = typed_pair(serde, checkpoint);
    content["metadata"] = typed_pair(serde, metadata);
    py::dict record;
    record["thread_id"] = thread_id;
    record["checkpoint_ns"] = ns;
    record["checkpoint_id"] = checkpoint_text;
    record["record_type"] = "checkpoint";
    record["created_at"] = checkpoint["ts"];
    for (auto [key, value] : py::dict(metadata)) {
        if (!record.contains(key) && is_scalar(value)) {
            record[key] = value;
        }
    }
    if (names_checkpoint(parent)) {
        record["parent_checkpoint_id"] = parent;
    }
    py::list records;
    records.append(make_chunk(record_id({py::str("checkpoint"), thread_id, ns, checkpoint_text}),
                              json_module().attr("dumps")(content), record));
    co_await create(self, records, "error", "Failed to create checkpoint. Check the datastore connection and retry.",
                    "Checkpoint " + checkpoint_text.cast<std::string>() +
                        " already exists. Use a new checkpoint ID or load the existing checkpoint.");
    co_return run_config(thread_id, ns, checkpoint_id);
}

Coro put_writes(py::object self, py::object config, py::object writes, py::object task_id, py::object task_path) {
    if (!vp::truthy(writes)) {
        co_return py::none();
    }
    py::object configurable = config.attr("get")(VP_STR("configurable"));
    py::object thread_id = configurable.is_none() ? py::none() : get(configurable, "thread_id");
    py::object checkpoint_id = configurable.is_none() ? py::none() : get(configurable, "checkpoint_id");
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
        py::tuple write(py::reinterpret_borrow<py::object>(item));
        if (write.size() != 2) {
            vp::raise(PyExc_ValueError, "A pending write must be a (channel, value) pair.");
        }
        py::object channel = write[0];
        bool is_special = special_index.contains(channel);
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
        py::object chunk = make_chunk(record_id({py::str("write"), thread_text, ns, checkpoint_text, task_text, index}),
                                      json_module().attr("dumps")(content), record);
        (is_special ? special : regular).append(chunk);
    }
    // A task's regular writes are stored once; its special writes (errors, interrupts, ...) replace.
    const char *message = "Failed to create writes. Check the datastore connection and retry.";
    if (!regular.empty()) {
        co_await create(self, regular, "skip", message);
    }
    if (!special.empty()) {
        co_await create(self, special, "replace", message);
    }
    co_return py::none();
}

// --- reading --------------------------------------------------------------------------------------

Coro get_tuple(py::object self, py::object config) {
    py::object values = self.attr(VP_STR("_get_config_values"))(config);
    py::object thread_id = values[py::int_(0)];
    py::object ns = values[py::int_(1)];
    py::object checkpoint_id = values[py::int_(2)];
    py::object condition = checkpoints_of(self, thread_id, ns);
    if (names_checkpoint(checkpoint_id)) {
        py::list both;
        both.append(eq(self, "checkpoint_id", checkpoint_id));
        both.append(condition);
        condition = all_of(both);
    }
    py::object found = co_await retrieve(self, condition, query_options(1, newest_first(self)),
                                         "Failed to retrieve checkpoint. Check the datastore connection and retry.");
    if (!vp::truthy(found)) {
        co_return py::none();
    }
    py::object chunk = found[py::int_(0)];
    py::object fetching =
        self.attr(VP_STR("_fetch_pending_writes"))(thread_id, ns, chunk.attr("metadata")["checkpoint_id"]);
    py::object pending_writes = co_await fetching;
    py::object decoded = self.attr(VP_STR("_deserialize_chunk"))(chunk);
    co_return self.attr(VP_STR("_create_checkpoint_tuple"))(
        py::arg("chunk") = chunk, py::arg("checkpoint") = decoded[py::int_(0)],
        py::arg("metadata") = decoded[py::int_(1)], py::arg("pending_writes") = pending_writes);
}

// The checkpoint's pending writes as (task id, channel, value), in LangGraph's write order (task path,
// task id, index).
Coro fetch_pending_writes(py::object self, py::object thread_id, py::object ns, py::object checkpoint_id) {
    py::list conditions;  // most selective first: stores select candidates by the leading equality
    conditions.append(eq(self, "checkpoint_id", checkpoint_id));
    conditions.append(eq(self, "thread_id", thread_id));
    conditions.append(eq(self, "checkpoint_ns", ns));
    conditions.append(eq(self, "record_type", py::str("write")));
    py::object writes_of_checkpoint = all_of(conditions);
    py::object condition = writes_of_checkpoint;
    py::list order;
    order.append(py::str("-id"));
    py::list entries;
    for (;;) {
        py::object page = co_await retrieve(self, condition, query_options(kPageSize, order),
                                            "Failed to retrieve writes. Check the datastore connection and retry.");
        for (py::handle chunk : page) {
            py::object record = chunk.attr("metadata");
            entries.append(py::make_tuple(record["task_path"], record["task_id"], record["idx"],
                                          py::int_(py::len(entries)), chunk));
        }
        if (py::len(page) < static_cast<size_t>(kPageSize)) {
            break;
        }
        py::list both;
        both.append(writes_of_checkpoint);
        both.append(filters().attr("lt")("id", page[py::int_(py::len(page) - 1)].attr("id")));
        condition = all_of(both);
    }
    entries.attr("sort")();
    py::object serde = self.attr("serde");
    py::list pending;
    for (py::handle entry : entries) {
        py::object chunk = entry[py::int_(4)];
        py::object record = chunk.attr("metadata");
        py::object content = json_module().attr("loads")(chunk.attr("content"));
        pending.append(py::make_tuple(record["task_id"], record["channel"], load_typed_pair(serde, content["value"])));
    }
    co_return pending;
}

// --- listing --------------------------------------------------------------------------------------

// (condition, options) of the first page of a listing. A configuration without a thread id lists every
// thread (and every namespace unless one is given); with one, its namespace ("" when none is given).
py::object build_list_query(py::handle self, py::handle config, py::handle before, py::handle limit,
                            py::handle filter_dict) {
    py::list conditions;
    if (!config.is_none()) {
        py::object configurable = configurable_of(config);
        py::object thread_id = get(configurable, "thread_id");
        if (!thread_id.is_none()) {
            conditions.append(eq(self, "thread_id", py::str(thread_id)));
        }
        if (!thread_id.is_none() || configurable.contains("checkpoint_ns")) {
            conditions.append(eq(self, "checkpoint_ns", namespace_text(get(configurable, "checkpoint_ns"))));
        }
    }
    conditions.append(eq(self, "record_type", py::str("checkpoint")));
    if (!filter_dict.is_none() && vp::truthy(filter_dict)) {
        for (auto [key, value] : py::dict(py::reinterpret_borrow<py::object>(filter_dict))) {
            if (is_scalar(value)) {
                conditions.append(filters().attr("eq")(self.attr(VP_STR("_prefix"))(key), value));
            }
        }
    }
    if (!before.is_none() && vp::truthy(before)) {
        py::object before_id = get(configurable_of(before), "checkpoint_id");
        if (!before_id.is_none() && vp::truthy(before_id)) {
            conditions.append(lt(self, "checkpoint_id", py::str(before_id)));
        }
    }
    long page_size = kPageSize;
    if (PyLong_Check(limit.ptr()) && !PyBool_Check(limit.ptr())) {
        long wanted = limit.cast<long>();
        page_size = wanted > 0 && wanted < kPageSize ? wanted : kPageSize;
    }
    return py::make_tuple(all_of(conditions), query_options(page_size, newest_first(self)));
}

bool match_metadata_filter(py::handle, py::handle metadata, py::handle filter_dict) {
    if (filter_dict.is_none() || !vp::truthy(filter_dict)) {
        return true;
    }
    for (auto [key, value] : py::dict(py::reinterpret_borrow<py::object>(filter_dict))) {
        py::object found = metadata.attr("get")(key);
        int same = PyObject_RichCompareBool(found.ptr(), value.ptr(), Py_EQ);
        if (same < 0) {
            throw py::error_already_set();
        }
        if (same == 0) {
            return false;
        }
    }
    return true;
}

py::object make_listing(py::handle self, py::handle config, py::handle filter, py::handle before, py::handle limit) {
    py::object query = self.attr(VP_STR("_build_alist_query"))(config.is_none() ? py::dict() : config, before, limit,
                                                               py::arg("filter_dict") = filter);
    py::object listing = VP_IMPORT("vorl_pipeline.pipeline.checkpoint.data_store_saver", "_CheckpointListing");
    return listing(self, query[py::int_(0)], query[py::int_(1)], filter, limit);
}

void listing_init(py::handle self, py::handle saver, py::handle condition, py::handle options, py::handle filter,
                  py::handle limit) {
    self.attr("_saver") = saver;
    self.attr("_condition") = condition;
    self.attr("_options") = options;
    self.attr("_filter") = filter;
    self.attr("_limit") = limit;
    self.attr("_page") = py::list();
    self.attr("_position") = py::int_(0);
    self.attr("_yielded") = py::int_(0);
    self.attr("_last") = py::none();
    self.attr("_exhausted") = py::bool_(false);
}

[[noreturn]] void end_of_listing() { vp::raise(PyExc_StopAsyncIteration, ""); }

// The next checkpoint tuple: pages newest first, skipping records whose decoded metadata misses the filter.
Coro listing_next(py::object self) {
    py::object saver = self.attr("_saver");
    py::object limit = self.attr("_limit");
    if (!limit.is_none() && PyObject_RichCompareBool(self.attr("_yielded").ptr(), limit.ptr(), Py_GE) != 0) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        end_of_listing();
    }
    for (;;) {
        py::list page = self.attr("_page");
        long position = self.attr("_position").cast<long>();
        if (position >= static_cast<long>(page.size())) {
            if (vp::truthy(self.attr("_exhausted"))) {
                end_of_listing();
            }
            py::object condition = self.attr("_condition");
            py::object last = self.attr("_last");
            if (!last.is_none()) {
                condition = after(saver, condition, last);
            }
            py::object options = self.attr("_options");
            py::object fetched = co_await retrieve(saver, condition, options,
                                                   "Failed to list checkpoints. Check the datastore connection and retry.");
            py::list next_page(fetched);
            self.attr("_page") = next_page;
            self.attr("_position") = py::int_(0);
            self.attr("_exhausted") = py::bool_(PyObject_RichCompareBool(py::int_(next_page.size()).ptr(),
                                                                         options.attr("limit").ptr(), Py_LT) == 1);
            if (!next_page.empty()) {
                self.attr("_last") = next_page[next_page.size() - 1];
            }
            continue;
        }
        self.attr("_position") = py::int_(position + 1);
        py::object chunk = page[static_cast<size_t>(position)];
        py::object decoded = saver.attr(VP_STR("_deserialize_chunk"))(chunk);
        if (!vp::truthy(saver.attr(VP_STR("_match_metadata_filter"))(decoded[py::int_(1)], self.attr("_filter")))) {
            continue;
        }
        self.attr("_yielded") = py::int_(self.attr("_yielded").cast<long>() + 1);
        co_return saver.attr(VP_STR("_create_checkpoint_tuple"))(chunk, decoded[py::int_(0)], decoded[py::int_(1)]);
    }
}

// --- deleting -------------------------------------------------------------------------------------

Coro delete_thread(py::object self, py::object thread_id) {
    py::dict kwargs;
    kwargs["filters"] = eq(self, "thread_id", py::str(thread_id));
    co_await store_call(self, "delete", kwargs, "Failed to delete thread. Check the datastore connection and retry.");
    co_return py::none();
}

// The public operations await their private twins, looked up on the instance.
Coro await_method(py::object self, const char *name, py::tuple args) {
    py::object running = self.attr(name)(*args);
    co_return co_await running;
}

}  // namespace

VP_MODULE("vorl_pipeline.pipeline.checkpoint.data_store_saver", false) {
    module.doc() = "A LangGraph checkpoint saver over a data store.";

    vp::ClassBuilder listing(module, "_CheckpointListing");
    listing.doc("The checkpoints a DataStoreSaver lists, read page by page as the consumer advances.")
        .def("__init__", "self, saver, condition, options, filter, limit", listing_init)
        .def("__aiter__", "self", [](py::object self) { return self; })
        .def_async("__anext__", "self", listing_next);
    listing.build();

    py::object base = VP_IMPORT("langgraph.checkpoint.base", "BaseCheckpointSaver")[py::handle(
        reinterpret_cast<PyObject *>(&PyUnicode_Type))];
    vp::ClassBuilder saver(module, "DataStoreSaver", py::make_tuple(base));
    saver.doc("Checkpoint saver that keeps a graph's checkpoints and pending writes as records of one "
              "collection of a data store, through its full-text capability. `serde` decodes stored records; "
              "the default decodes only LangGraph's safe types.")
        .attr("_MAX_HISTORY_FETCH", py::int_(kPageSize))
        .def("__init__", "self, data_store, namespace='pipeline-checkpoints', serde=None", init)
        .def_property("config_specs", config_specs)
        .def_async("aget_tuple", "self, config",
                   [](py::object self, py::object config) {
                       return await_method(self, "_get_tuple", py::make_tuple(config));
                   })
        .def_async("aput", "self, config, checkpoint, metadata, new_versions",
                   [](py::object self, py::object config, py::object checkpoint, py::object metadata,
                      py::object new_versions) {
                       return await_method(self, "_put", py::make_tuple(config, checkpoint, metadata, new_versions));
                   })
        .def("alist", "self, config, *, filter=None, before=None, limit=None",
             [](py::handle self, py::handle config, py::handle filter, py::handle before, py::handle limit) {
                 return self.attr(VP_STR("_list"))(config, py::arg("filter") = filter, py::arg("before") = before,
                                                   py::arg("limit") = limit);
             })
        .def_async("aput_writes", "self, config, writes, task_id, task_path=''",
                   [](py::object self, py::object config, py::object writes, py::object task_id,
                      py::object task_path) -> Coro {
                       if (!vp::truthy(writes)) {
                           co_return py::none();
                       }
                       co_return co_await await_method(self, "_put_writes",
                                                       py::make_tuple(config, writes, task_id, task_path));
                   })
        .def_async("adelete_thread", "self, thread_id",
                   [](py::object self, py::object thread_id) {
                       return await_method(self, "_delete_thread", py::make_tuple(thread_id));
                   })
        .def("_get_config_values", "self, config", config_values)
        .def("_prefix", "self, key", prefix)
        .def_async("_get_tuple", "self, config", get_tuple)
        .def_async("_fetch_pending_writes", "self, thread_id, checkpoint_ns, checkpoint_id", fetch_pending_writes)
        .def_async("_put", "self, config, checkpoint, metadata, new_versions", put)
        .def_async("_put_writes", "self, config, writes, task_id, task_path=''", put_writes)
        .def("_list", "self, config, *, filter=None, before=None, limit=None", make_listing)
        .def("_build_alist_query", "self, config, before, limit, filter_dict=None", build_list_query)
        .def("_match_metadata_filter", "self, metadata, filter_dict", match_metadata_filter)
        .def_async("_delete_thread", "self, thread_id", delete_thread)
        .def("_deserialize_chunk", "self, chunk", deserialize_chunk)
        .def("_create_checkpoint_tuple", "self, chunk, checkpoint, metadata, pending_writes=None",
             create_checkpoint_tuple);
    saver.build();
}
