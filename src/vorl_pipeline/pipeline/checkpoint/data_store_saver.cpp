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
//
// This file builds the classes and holds the saver's construction and configuration; its parts
// (data_store_saver.<concern>.cpp) hold decoding, writing, reading and listing.
#include "vorl_pipeline/pipeline/checkpoint/data_store_saver.parts.hpp"

#include <cctype>
#include <string>
#include <utility>

namespace vorl::checkpoint::saver {
namespace {

// --- construction and configuration ---------------------------------------------------------------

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
    py::object running = vp::call_unpacked(self.attr(name), args);
    co_return co_await running;
}

}  // namespace

}  // namespace vorl::checkpoint::saver

VP_MODULE("vorl_pipeline.pipeline.checkpoint.data_store_saver", false) {
    using namespace vorl::checkpoint::saver;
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
                 return vp::call_method_with_names(
                     self, VP_STR("_list"),
                     VP_CACHED(py::make_tuple(VP_STR("filter"), VP_STR("before"), VP_STR("limit"))), config, filter,
                     before, limit);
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
