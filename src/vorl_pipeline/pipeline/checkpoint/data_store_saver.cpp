// DataStoreSaver: a LangGraph checkpoint saver that keeps checkpoints and pending writes as records of
// one collection of a data store, reached through the store's full-text capability.
//
// The saver relies on filters, a record limit and plain creates, and uses two further store features
// where the store offers them. When the store's query options can order a query (`order_by`), the latest
// checkpoint is one ordered query for one record and listings page newest first; otherwise one query
// fetches at most _MAX_HISTORY_FETCH records and the saver orders them. When the capability's `create`
// takes `on_conflict`, record ids derived from what identifies a record make a second write of a
// checkpoint fail atomically and pending writes idempotent; otherwise the saver looks for a stored
// checkpoint before writing, and reading keeps one write per task and index.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/pipeline/checkpoint/metadata_copy.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace py = pybind11;
using vp::Coro;
using vorl::errors::type_error;
using vorl::errors::value_error;

constexpr long kPageSize = 500;

// Record types of the library family that a checkpoint may hold, decoded whatever the state declares.
constexpr std::pair<const char *, const char *> kFamilyRecordTypes[] = {
    {"vorl_core.schema.chunk", "Chunk"},
    {"vorl_inference.schema.attachment", "Attachment"},
    {"vorl_inference.schema.attachment", "URLAttachment"},
    {"vorl_inference.schema.lm", "LMOutput"},
    {"vorl_inference.schema.lm", "TokenUsage"},
    {"vorl_inference.schema.dm", "ChoiceAnswer"},
    {"vorl_inference.schema.dm", "DMOutput"},
    {"vorl_inference.schema.dm", "DMQuestion"},
    {"vorl_inference.schema.dm", "QuestionType"},
    {"vorl_inference.schema.model_id", "ModelId"},
    {"vorl_pipeline.router.schema", "RouterOutput"},
    {"vorl_pipeline.router.schema", "FallbackReason"},
};

py::handle saver_error() { return VP_IMPORT("vorl_pipeline.pipeline.checkpoint.exceptions", "CheckpointSaverError"); }
py::handle id_mismatch_error() {
    return VP_IMPORT("vorl_pipeline.pipeline.checkpoint.exceptions", "CheckpointIdMismatchError");
}
const py::object &filters() { return VP_MODULE_OBJ("vorl_datastore.core.filters.filter"); }
const py::object &json_module() { return VP_MODULE_OBJ("json"); }

std::string redacted(py::handle text) { return vorl::redaction::redact_secrets(vp::safe_str(text)); }

// The first `N` values of a record (a tuple, or any sequence), in order, for structured bindings.
template <size_t N>
std::array<py::object, N> fields(py::handle record) {
    std::array<py::object, N> values;
    for (size_t i = 0; i < N; ++i) {
        values[i] = record[py::int_(i)];
    }
    return values;
}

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
py::object eq(py::handle self, const char *key, py::handle value) { return filters().attr("eq")(field(self, key), value); }
py::object lt(py::handle self, const char *key, py::handle value) { return filters().attr("lt")(field(self, key), value); }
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

enum class Order { store, newest_checkpoint_first, highest_id_first };

// At most `limit` records in `order`, where the store can order (else in the store's order). Query options
// are values: each is built once per saver.
py::object query_options(py::handle self, long limit, Order order = Order::store) {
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

// --- store calls ----------------------------------------------------------------------------------

// Awaits `fulltext_capability.<method>(collection=namespace, **kwargs)`. An ordinary error becomes
// CheckpointSaverError(message) with the error as cause; when `duplicate_message` is given, a record id
// the store holds already becomes CheckpointIdMismatchError(duplicate_message).
Coro store_call(py::object self, const char *method, py::dict kwargs, std::string message,
                std::string duplicate_message = {}) {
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

py::dict create_arguments(py::handle self, py::handle records, const char *on_conflict) {
    py::dict kwargs;
    kwargs["data"] = records;
    if (atomic_creates(self)) {
        kwargs["on_conflict"] = on_conflict;
    }
    return kwargs;
}

// Stores `records`; `on_conflict` (atomic stores only) says what a stored record id does.
Coro create(py::object self, py::object records, const char *on_conflict, std::string message,
            std::string duplicate_message = {}) {
    co_await store_call(self, "create", create_arguments(self, records, on_conflict), std::move(message),
                        std::move(duplicate_message));
    co_return py::none();
}

py::dict retrieve_arguments(py::handle condition, py::handle options) {
    py::dict kwargs;
    kwargs["filters"] = condition;
    if (!options.is_none()) {
        kwargs["options"] = options;
    }
    return kwargs;
}

// The records that match `condition`, at most as many as `options` allows (None: the store's defaults).
Coro retrieve(py::object self, py::object condition, py::object options, std::string message) {
    py::object found =
        co_await store_call(self, "retrieve", retrieve_arguments(condition, options), std::move(message));
    co_return found;
}

// --- construction and configuration ---------------------------------------------------------------

py::object default_serde() {
    py::list allowed;
    for (auto [module, name] : kFamilyRecordTypes) {
        allowed.append(py::make_tuple(module, name));
    }
    // Stored records decode to LangGraph's safe types and the family's records, never to other classes.
    return VP_IMPORT("langgraph.checkpoint.serde.jsonplus", "JsonPlusSerializer")(
        py::arg("allowed_msgpack_modules") = allowed);
}

void init(py::handle self, py::handle data_store, py::handle ns, py::handle serde) {
    VP_IMPORT("langgraph.checkpoint.base", "BaseCheckpointSaver")
        .attr("__init__")(self, py::arg("serde") = serde.is_none() ? default_serde() : py::reinterpret_borrow<py::object>(serde));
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
        failure = vp::catch_exception(e);
    }
    if (failure) {
        vp::raise_from(value_error(),
                       "Datastore does not support full-text search. Use a datastore with the full-text capability.",
                       failure);
    }
    // Read from the module on each construction, so the options class is the one the store's library has now.
    py::object options = vp::Module::import("vorl_datastore.core.filters").attr("QueryOptions");
    self.attr("_query_options") = options;
    self.attr("_options_made") = py::dict();
    self.attr("_ordered_queries") =
        py::bool_(py::getattr(options, "model_fields", py::dict()).contains(py::str("order_by")));
    self.attr("_atomic_creates") = py::bool_(takes_keyword(self.attr("fulltext_capability").attr("create"), "on_conflict"));
}

// A copy of the saver whose serializer also decodes the types the graph's schemas and channels declare,
// as LangGraph collects them, and those `extra_schemas` declare.
py::object with_graph_allowlist(py::handle self, py::handle graph, py::handle extra_schemas) {
    py::list schemas;
    for (py::handle schema : extra_schemas) {
        schemas.append(schema);
    }
    for (const char *name : {"state_schema", "input_schema", "output_schema", "context_schema"}) {
        schemas.append(py::getattr(graph, name, py::none()));
    }
    for (py::handle node : graph.attr("nodes").attr("values")()) {
        schemas.append(py::getattr(node, "input_schema", py::none()));
    }
    for (py::handle branches : graph.attr("branches").attr("values")()) {
        for (py::handle branch : branches.attr("values")()) {
            schemas.append(py::getattr(branch, "input_schema", py::none()));
        }
    }
    py::object allowlist = vorl::langgraph::imported<vorl::langgraph::kBuildSerdeAllowlist>()(
        py::arg("schemas") = schemas, py::arg("channels") = graph.attr("channels"));
    return self.attr("with_allowlist")(allowlist);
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
    std::string store = vp::type_name(self.attr("data_store"));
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
    return decoding(chunk, "Checkpoint", [&] {
        py::object content = json_module().attr("loads")(chunk.attr("content"));
        py::object serde = self.attr("serde");
        return py::object(
            py::make_tuple(load_typed_pair(serde, content["checkpoint"]), load_typed_pair(serde, content["metadata"])));
    });
}

py::object create_checkpoint_tuple(py::handle, py::handle chunk, py::handle checkpoint, py::handle metadata,
                                   py::handle pending_writes) {
    return decoding(chunk, "Checkpoint", [&] {
        py::object record = chunk.attr("metadata");
        py::object thread_id = record["thread_id"];
        py::object ns = record["checkpoint_ns"];
        py::object parent = get(record, "parent_checkpoint_id");
        py::object parent_config =
            names_checkpoint(parent) ? py::object(run_config(thread_id, ns, parent)) : py::object(py::none());
        return VP_IMPORT("langgraph.checkpoint.base", "CheckpointTuple")(
            py::arg("config") = run_config(thread_id, ns, record["checkpoint_id"]), py::arg("checkpoint") = checkpoint,
            py::arg("metadata") = metadata, py::arg("pending_writes") = pending_writes,
            py::arg("parent_config") = parent_config);
    });
}

// Newest checkpoint first: descending text order of the record's checkpoint id, stable, records
// without one last.
py::object sort_chunks_by_checkpoint_id_desc(py::handle chunks) {
    struct Keyed {
        bool has_id;
        py::str checkpoint_id;  // "" without one
        py::object chunk;
    };
    std::vector<Keyed> keyed;
    for (py::handle chunk : chunks) {
        py::object checkpoint_id = get(chunk.attr("metadata"), "checkpoint_id");
        const bool has_id = !checkpoint_id.is_none();
        keyed.push_back(
            {has_id, has_id ? py::str(checkpoint_id) : py::str(""), py::reinterpret_borrow<py::object>(chunk)});
    }
    // (texts compare by code point, as Python's do; a stable sort keeps the store's order of equal ids)
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        return a.has_id != b.has_id ? a.has_id : PyUnicode_Compare(a.checkpoint_id.ptr(), b.checkpoint_id.ptr()) > 0;
    });
    py::list result;
    for (const Keyed &entry : keyed) {
        result.append(entry.chunk);
    }
    return result;
}

// --- writing --------------------------------------------------------------------------------------

// One checkpoint write: the records to store, the configuration naming the new checkpoint and its id text. Made
// inside a coroutine body, its members are frame locals.
struct CheckpointWrite {
    vp::Local records;
    vp::Local config;
    vp::Local checkpoint_id;
};

CheckpointWrite checkpoint_record(py::handle self, py::handle config, py::handle checkpoint, py::handle metadata) {
    auto [thread_id, ns, parent] = fields<3>(self.attr(VP_STR("_get_config_values"))(config));
    py::object checkpoint_id = checkpoint["id"];
    py::str checkpoint_text(checkpoint_id);
    // The run's metadata and scalar configurable entries join the checkpoint's, as LangGraph's savers keep them.
    py::object merged = VP_IMPORT("langgraph.checkpoint.base", "get_checkpoint_metadata")(config, metadata);
    py::object serde = self.attr("serde");
    py::dict content;
    content["checkpoint"] = typed_pair(serde, checkpoint);
    content["metadata"] = typed_pair(serde, merged);
    py::dict record;
    record["thread_id"] = thread_id;
    record["checkpoint_ns"] = ns;
    record["checkpoint_id"] = checkpoint_text;
    record["record_type"] = "checkpoint";
    record["created_at"] = checkpoint["ts"];
    for (auto [key, value] : py::dict(merged)) {
        if (!record.contains(key) && vorl::checkpoint::copyable_entry(key, value)) {
            record[key] = value;
        }
    }
    if (names_checkpoint(parent)) {
        record["parent_checkpoint_id"] = parent;
    }
    py::list records;
    records.append(make_chunk(record_id(self, {py::str("checkpoint"), thread_id, ns, checkpoint_text}),
                              json_module().attr("dumps")(content), record));
    return CheckpointWrite{records, run_config(thread_id, ns, checkpoint_id), checkpoint_text};
}

// The collision test a store without atomic creates makes before a checkpoint write.
py::object collision_test(py::handle self, py::handle config, py::handle checkpoint_id) {
    auto [thread_id, ns, unused_id] = fields<3>(self.attr(VP_STR("_get_config_values"))(config));
    return self.attr(VP_STR("_check_for_collision"))(thread_id, ns, checkpoint_id);
}

Coro put(py::object self, py::object config, py::object checkpoint, py::object metadata, py::object) {
    const CheckpointWrite written = checkpoint_record(self, config, checkpoint, metadata);
    std::string checkpoint_id = redacted(written.checkpoint_id);
    if (!atomic_creates(self)) {
        vp::Local testing = collision_test(self, config, written.checkpoint_id);
        co_await testing;
    }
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
        conditions.append(eq(self, "record_type", py::str("checkpoint")));
        condition = all_of(conditions);
    }
    py::object found = co_await retrieve(
        self, condition, query_options(self, 1),
        "Datastore connection failed during collision check. Check the datastore connection and retry.");
    if (vp::truthy(found)) {
        vp::raise(id_mismatch_error(), "Checkpoint " + redacted(checkpoint_id) +
                                           " already exists. Use a new checkpoint ID or load the existing checkpoint.");
    }
    co_return py::none();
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
        py::object chunk = make_chunk(record_id(self, {py::str("write"), thread_text, ns, checkpoint_text, task_text, index}),
                                      json_module().attr("dumps")(content), record);
        (is_special ? special : regular).append(chunk);
    }
    return TaskWriteRecords{regular, special};
}

Coro put_writes(py::object self, py::object config, py::object writes, py::object task_id, py::object task_path) {
    if (!vp::truthy(writes)) {
        co_return py::none();
    }
    const TaskWriteRecords records = write_records(self, config, writes, task_id, task_path);
    const char *message = "Failed to create writes. Check the datastore connection and retry.";
    if (!atomic_creates(self)) {
        vp::Local all = records.regular + records.special;
        if (vp::truthy(all)) {
            co_await create(self, all, nullptr, message);
        }
        co_return py::none();
    }
    // A task's regular writes are stored once; its special writes replace.
    for (auto [kind, on_conflict] : {std::pair{&records.regular, "skip"}, std::pair{&records.special, "replace"}}) {
        if (vp::truthy(*kind)) {
            co_await create(self, *kind, on_conflict, message);
        }
    }
    co_return py::none();
}

// --- reading --------------------------------------------------------------------------------------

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
            return py::object(py::make_tuple(record["task_id"], record["channel"], load_typed_pair(serde, content["value"])));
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

// (thread id, namespace, checkpoint id) of a checkpoint or write record.
py::tuple record_key(py::handle chunk) {
    py::object record = chunk.attr("metadata");
    return py::make_tuple(py::str(record["thread_id"]), namespace_text(get(record, "checkpoint_ns")),
                          py::str(record["checkpoint_id"]));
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

// --- listing --------------------------------------------------------------------------------------

// `limit` when it is an integer from 1 to below the page size, else 0; never raises for a big integer.
long limit_below_page(py::handle limit) {
    if (!PyLong_Check(limit.ptr()) || PyBool_Check(limit.ptr())) {
        return 0;
    }
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return overflow == 0 && value > 0 && value < kPageSize ? static_cast<long>(value) : 0;
}

// (condition, options) of the first page of a listing. A configuration without a thread id lists every
// thread (and every namespace unless one is given); with one, its namespace ("" when none is given).
py::object build_list_query(py::handle self, py::handle config, py::handle before, py::handle limit,
                            py::handle filter_dict) {
    bool store_applies_filter = true;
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
            if (vorl::checkpoint::store_can_filter(key, value)) {
                conditions.append(filters().attr("eq")(self.attr(VP_STR("_prefix"))(key), value));
            } else {
                store_applies_filter = false;
            }
        }
    }
    if (!before.is_none() && vp::truthy(before)) {
        py::object before_id = get(configurable_of(before), "checkpoint_id");
        if (!before_id.is_none() && vp::truthy(before_id)) {
            conditions.append(lt(self, "checkpoint_id", py::str(before_id)));
        }
    }
    // Pages hold _MAX_HISTORY_FETCH records; when the store applies the whole filter, every record it
    // returns is a tuple to yield, so an ordered store's first page needs no more than `limit` records.
    long page_size = kPageSize;
    if (long wanted = limit_below_page(limit); store_applies_filter && ordered_queries(self) && wanted > 0) {
        page_size = wanted;
    }
    return py::make_tuple(all_of(conditions), query_options(self, page_size, Order::newest_checkpoint_first));
}

bool match_metadata_filter(py::handle, py::handle metadata, py::handle filter_dict) {
    if (filter_dict.is_none() || !vp::truthy(filter_dict)) {
        return true;
    }
    for (auto [key, value] : py::dict(py::reinterpret_borrow<py::object>(filter_dict))) {
        if (!compare(metadata.attr("get")(key), value, Py_EQ)) {
            return false;
        }
    }
    return true;
}

py::object make_listing(py::handle self, py::handle config, py::handle filter, py::handle before, py::handle limit) {
    py::object listing = VP_IMPORT("vorl_pipeline.pipeline.checkpoint.data_store_saver", "_CheckpointListing");
    return listing(self, config, filter, before, limit);
}

void listing_init(py::handle self, py::handle saver, py::handle config, py::handle filter, py::handle before,
                  py::handle limit) {
    self.attr("_saver") = saver;
    self.attr("_config") = config;
    self.attr("_filter") = filter;
    self.attr("_before") = before;
    self.attr("_limit") = limit;
    self.attr("_condition") = py::none();  // the query, built when the first tuple is asked for
    self.attr("_page") = py::list();
    self.attr("_position") = py::int_(0);
    self.attr("_yielded") = py::int_(0);
    self.attr("_last") = py::none();
    self.attr("_exhausted") = py::bool_(false);
    self.attr("_writes") = py::dict();  // record key -> pending writes, for the records read so far
}

[[noreturn]] void end_of_listing() { vp::raise(PyExc_StopAsyncIteration, ""); }

// Builds the listing's query; a bad argument fails here, on the first step of the iteration.
void start_listing(py::handle self) {
    py::object limit = self.attr("_limit");
    if (!limit.is_none() && (!PyLong_Check(limit.ptr()) || PyBool_Check(limit.ptr()))) {
        vorl::arguments::refuse(type_error(), "limit", "an integer or None", limit);
    }
    py::object config = self.attr("_config");
    auto [condition, options] = fields<2>(self.attr("_saver").attr(VP_STR("_build_alist_query"))(
        config.is_none() ? py::dict() : config, self.attr("_before"), limit,
        py::arg("filter_dict") = self.attr("_filter")));
    self.attr("_condition") = condition;
    self.attr("_options") = options;
}

// The condition of the listing's next page: an ordered store pages below the last checkpoint seen.
py::object next_page_condition(py::handle self) {
    py::object condition = self.attr("_condition");
    py::object last = self.attr("_last");
    if (last.is_none()) {
        return condition;
    }
    py::handle saver = self.attr("_saver");
    return both(condition, lt(saver, "checkpoint_id", last.attr("metadata")["checkpoint_id"]));
}

// Takes in a fetched page: an unordered store's only page is ordered here, and ends the listing.
void take_page(py::handle self, py::handle fetched) {
    py::handle saver = self.attr("_saver");
    bool ordered = ordered_queries(saver);
    py::list page(ordered ? py::reinterpret_borrow<py::object>(fetched)
                          : saver.attr(VP_STR("_sort_chunks_by_checkpoint_id_desc"))(fetched));
    self.attr("_page") = page;
    self.attr("_position") = py::int_(0);
    py::object options = self.attr("_options");
    self.attr("_exhausted") = py::bool_(!ordered || page.size() < options.attr("limit").cast<size_t>());
    if (!page.empty()) {
        self.attr("_last") = page[page.size() - 1];
    }
    // Later pages are full ones.
    self.attr("_options") = query_options(saver, kPageSize, Order::newest_checkpoint_first);
}

// A record of a listing's page, decoded. Made inside a coroutine body, its members are frame locals.
struct ListedRecord {
    vp::Local chunk;  // null when the record's decoded metadata misses the filter
    vp::Local checkpoint;
    vp::Local metadata;
};

// The page's next record.
ListedRecord next_listed_record(py::handle self) {
    long position = self.attr("_position").cast<long>();
    self.attr("_position") = py::int_(position + 1);
    py::object chunk = py::list(self.attr("_page"))[static_cast<size_t>(position)];
    py::object saver = self.attr("_saver");
    auto [checkpoint, metadata] = fields<2>(saver.attr(VP_STR("_deserialize_chunk"))(chunk));
    if (!vp::truthy(saver.attr(VP_STR("_match_metadata_filter"))(metadata, self.attr("_filter")))) {
        return ListedRecord{};
    }
    self.attr("_yielded") = py::int_(self.attr("_yielded")) + py::int_(1);
    return ListedRecord{chunk, checkpoint, metadata};
}

// The records whose writes one query reads: the record just taken and those after it on the page, no
// more than the limit can still yield.
py::object records_to_cover(py::handle self) {
    py::list page(self.attr("_page"));
    long start = self.attr("_position").cast<long>() - 1;
    py::object stop = py::none();
    py::object limit = self.attr("_limit");
    if (!limit.is_none()) {
        py::object remaining = limit - py::int_(self.attr("_yielded")) + py::int_(1);
        stop = py::int_(start) + remaining;
    }
    return page[py::slice(py::int_(start), stop, py::none())];
}

bool limit_reached(py::handle self) {
    py::object limit = self.attr("_limit");
    if (limit.is_none()) {
        return false;
    }
    return compare(self.attr("_yielded"), limit, Py_GE);
}

bool page_read(py::handle self) {
    return self.attr("_position").cast<size_t>() >= py::len(self.attr("_page"));
}

// The next checkpoint tuple: pages newest first, skipping records whose decoded metadata misses the filter.
Coro listing_next(py::object self) {
    if (self.attr("_condition").is_none()) {
        start_listing(self);
    }
    if (limit_reached(self)) {
        end_of_listing();
    }
    for (;;) {
        if (page_read(self)) {
            if (vp::truthy(self.attr("_exhausted"))) {
                end_of_listing();
            }
            py::object fetched =
                co_await retrieve(self.attr("_saver"), next_page_condition(self), self.attr("_options"),
                                  "Failed to list checkpoints. Check the datastore connection and retry.");
            take_page(self, fetched);
            continue;
        }
        const ListedRecord listed = next_listed_record(self);
        if (!listed.chunk) {
            continue;
        }
        vp::Local key = decoding(listed.chunk, "Checkpoint", [&] { return py::object(record_key(listed.chunk)); });
        if (!self.attr("_writes").contains(key)) {
            py::object fetching = self.attr("_saver").attr(VP_STR("_fetch_pending_writes_of"))(records_to_cover(self));
            vp::Local writes = co_await fetching;
            self.attr("_writes") = writes;
        }
        co_return self.attr("_saver").attr(VP_STR("_create_checkpoint_tuple"))(
            listed.chunk, listed.checkpoint, listed.metadata, self.attr("_writes")[key]);
    }
}

// --- deleting -------------------------------------------------------------------------------------

py::dict delete_arguments(py::handle self, py::handle thread_id) {
    py::dict kwargs;
    kwargs["filters"] = eq(self, "thread_id", py::str(thread_id));
    return kwargs;
}

Coro delete_thread(py::object self, py::object thread_id) {
    co_await store_call(self, "delete", delete_arguments(self, thread_id),
                        "Failed to delete thread. Check the datastore connection and retry.");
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
        .def("__init__", "self, saver, config, filter, before, limit", listing_init)
        .def("__aiter__", "self", [](py::object self) { return self; })
        .def_async("__anext__", "self", listing_next)
        .def_async("aclose", "self", [](py::object self) -> Coro {
            self.attr("_exhausted") = py::bool_(true);
            self.attr("_page") = py::list();
            co_return py::none();
        });
    listing.build();

    py::object base = VP_IMPORT("langgraph.checkpoint.base", "BaseCheckpointSaver")[py::handle(
        reinterpret_cast<PyObject *>(&PyUnicode_Type))];
    vp::ClassBuilder saver(module, "DataStoreSaver", py::make_tuple(base));
    saver.doc("Checkpoint saver that keeps a graph's checkpoints and pending writes as records of one "
              "collection of a data store, through its full-text capability. `serde` decodes stored records; "
              "the default decodes LangGraph's safe types and the library family's records, a pipeline adds "
              "the types its state declares, and `with_allowlist([cls, ...])` returns a saver that decodes "
              "more (for a pipeline given a data store: "
              "`pipeline.checkpointer = pipeline.checkpointer.with_allowlist([cls])`).")
        .attr("_MAX_HISTORY_FETCH", py::int_(kPageSize))
        .annotate("data_store", "Any")  // a vorl_datastore store: an optional package
        .annotate("namespace", "str")
        .annotate("fulltext_capability", "Any")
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
        .def("_with_graph_allowlist", "self, graph, extra_schemas=()", with_graph_allowlist)
        .def_async("_get_tuple", "self, config", get_tuple)
        .def_async("_fetch_pending_writes", "self, thread_id, checkpoint_ns, checkpoint_id", fetch_pending_writes)
        .def_async("_fetch_pending_writes_of", "self, chunks", fetch_pending_writes_of)
        .def_staticmethod("_sort_chunks_by_checkpoint_id_desc", "chunks", sort_chunks_by_checkpoint_id_desc)
        .def_async("_put", "self, config, checkpoint, metadata, new_versions", put)
        .def_async("_check_for_collision", "self, thread_id, checkpoint_ns, checkpoint_id", check_for_collision)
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
