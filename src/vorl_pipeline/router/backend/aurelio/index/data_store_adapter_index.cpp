// DataStoreAdapterIndex: route examples kept as records of a vorl_datastore data store with the vector
// capability, one record per utterance; the store embeds each record's text and answers similarity queries.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/aurelio/index/index_support.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace {
namespace py = pybind11;
using vp::Coro;

const char *const kModule = "vorl_pipeline.router.backend.aurelio.index.data_store_adapter_index";
const char *const kContentTypeKey = "content_type";
const char *const kRouteField = "metadata.sr_route";

using vorl::errors::value_error;
const py::object &default_query_option() { return VP_IMPORT(kModule, "DEFAULT_GET_ALL_QUERY_OPTION"); }
const py::object &in_filter() { return VP_IMPORT("vorl_datastore.core.filters.filter", "in_"); }

// The store operation `bound` run to completion from blocking code.
py::object blocking(py::handle bound) { return VP_IMPORT("vorl_core.utils.concurrency", "syncify")(bound); }

py::object stored_form(py::handle utterance) { return VP_IMPORT("vorl_pipeline.router.utils", "encode_bytes")(utterance); }

py::handle route_key() { return VP_STR("sr_route"); }
py::handle utterance_key() { return VP_STR("sr_utterance"); }

// metadata[key], or a null object when the key is absent (a dict is read without a method call).
py::object lookup(py::handle metadata, py::handle key) {
    if (PyDict_CheckExact(metadata.ptr())) {
        PyObject *value = PyDict_GetItemWithError(metadata.ptr(), key.ptr());
        if (value == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(value);
    }
    return vp::truthy(metadata.attr("__contains__")(key)) ? py::object(metadata[key]) : py::object();
}

// A record's metadata value under `key`, or None when it is absent.
py::object metadata_value(py::handle record, py::handle key) {
    py::object value = lookup(record.attr(VP_STR("metadata")), key);
    return value ? value : py::none();
}

// ------------------------------------------------------------------------------------------ writing

void init(py::object self, py::object data_store, py::object query_option, py::dict kwargs) {
    VP_IMPORT("vorl_pipeline.router.backend.aurelio.index.aurelio_index", "BaseAurelioIndex")
        .attr("__init__")(self, **kwargs);
    py::object capabilities = data_store.attr("registered_capabilities");
    if (!capabilities.contains(VP_IMPORT("vorl_datastore.data_store.base", "CapabilityType").attr("VECTOR"))) {
        vp::raise(value_error(), "DataStore must have vector capability registered. Registered capabilities: " +
                                     std::string(py::str(capabilities)) + ". Use a datastore that has the vector capability.");
    }
    self.attr(VP_STR("index")) = data_store;
    self.attr(VP_STR("_query_option")) = query_option;
}

// One record per utterance; refuses bytes utterances, whose base64 text the store would embed as text.
py::list prepare_chunks(py::object self, py::object routes, py::object utterances, py::object metadata_list) {
    const size_t count = py::len(utterances);
    if (py::len(routes) != count) {
        vp::raise(value_error(), "`routes` and `utterances` must have the same length. Pass lists of equal length and retry.");
    }
    if (!metadata_list.is_none() && py::len(metadata_list) != count) {
        vp::raise(value_error(), "`metadata_list` must have the same length as `utterances` when provided. Pass a list "
                                 "of equal length and retry.");
    }
    const py::object &chunk = VP_IMPORT("vorl_core.schema.chunk", "Chunk");
    py::list chunks;
    for (size_t i = 0; i < count; ++i) {
        py::object route = routes[py::int_(i)];
        py::object utterance = utterances[py::int_(i)];
        if (PyBytes_Check(utterance.ptr())) {
            vp::raise(value_error(), "Route " + vp::safe_repr(route) + " has an image (bytes) example at position " +
                                         std::to_string(i) + ", but the data store embeds each record's text and would "
                                         "embed its base64 text. Keep image examples in an index over an image "
                                         "embedding model, or pass text examples, and retry.");
        }
        // A new dict (py::dict(x) would share a dict argument): the caller's entry is never changed.
        py::dict metadata = metadata_list.is_none() ? py::dict()
                                                    : py::dict(VP_IMPORT("builtins", "dict")(metadata_list[py::int_(i)]));
        metadata[route_key()] = route;
        metadata[utterance_key()] = stored_form(utterance);
        chunks.append(chunk(py::arg("content") = stored_form(utterance), py::arg("metadata") = metadata));
    }
    return chunks;
}

void add(vp::Args &a) {
    py::object self = a["self"];
    py::object chunks = self.attr("_prepare_chunks")(a["routes"], a["utterances"], a["metadata_list"]);
    blocking(self.attr(VP_STR("index")).attr("vector").attr("create"))(chunks, py::arg("batch_size") = a["batch_size"]);
}

// The store's write of one record per utterance.
py::object writing_records(vp::Args &a) {
    py::object self = a["self"];
    py::object chunks = self.attr("_prepare_chunks")(a["routes"], a["utterances"], a["metadata_list"]);
    return self.attr(VP_STR("index")).attr("vector").attr("create")(chunks, py::arg("batch_size") = a["batch_size"]);
}

Coro aadd(vp::Args a) {
    py::object writing = writing_records(a);
    co_await writing;
    co_return py::none();
}

// ----------------------------------------------------------------------------- incremental building

// The store's retrieval of every record of these routes.
py::object reading_route_records(py::handle self, py::handle route_names) {
    py::list distinct = VP_IMPORT("builtins", "sorted")(py::set(py::reinterpret_borrow<py::object>(route_names)));
    py::dict arguments;
    arguments["query"] = "";
    arguments["filters"] = in_filter()(kRouteField, distinct);
    arguments["options"] = self.attr(VP_STR("_query_option"));
    return self.attr(VP_STR("index")).attr("vector").attr("retrieve")(**arguments);
}

Coro existing_route_pairs(py::object self, py::object route_names) {
    py::object reading = reading_route_records(self, route_names);
    py::object records = co_await reading;
    py::set pairs;
    for (py::handle record : records) {
        py::object metadata = record.attr(VP_STR("metadata"));
        py::object route = lookup(metadata, route_key());
        py::object utterance = lookup(metadata, utterance_key());
        if (route && utterance) {
            pairs.add(py::make_tuple(route, utterance));
        }
    }
    co_return pairs;
}

// The index's write of the flattened (route, utterance) pairs missing from `existing`, or None when
// every pair is stored.
py::object writing_missing(py::handle index, py::handle flattened, py::handle existing, py::handle batch_size) {
    py::object utterance_texts = flattened[py::int_(0)];
    py::object route_names = flattened[py::int_(1)];
    py::object metadata_list = flattened[py::int_(2)];
    py::list missing_routes;
    py::list missing_utterances;
    py::list missing_metadata;
    for (size_t i = 0; i < py::len(utterance_texts); ++i) {
        py::object name = route_names[py::int_(i)];
        py::object utterance = utterance_texts[py::int_(i)];
        if (existing.contains(py::make_tuple(name, stored_form(utterance)))) {
            continue;
        }
        py::dict metadata;
        metadata[kContentTypeKey] = index.attr("_determine_content_type")(utterance).attr("value");
        metadata.attr("update")(metadata_list[py::int_(i)]);
        missing_routes.append(name);
        missing_utterances.append(utterance);
        missing_metadata.append(metadata);
    }
    if (missing_routes.empty()) {
        return py::none();
    }
    py::dict arguments;
    arguments["embeddings"] = py::list();
    arguments["routes"] = missing_routes;
    arguments["utterances"] = missing_utterances;
    arguments["metadata_list"] = missing_metadata;
    arguments["batch_size"] = batch_size;
    return index.attr("aadd")(**arguments);
}

// Builds an index over `data_store` and writes only the (route, utterance) pairs it does not hold yet.
Coro from_routes(py::object cls, py::object routes, py::object data_store, py::object batch_size) {
    vp::Local flattened = vorl::aurelio::flatten_routes_to_index(routes);
    vp::Local index = cls(data_store);
    index.attr("set_local_routes")(routes);
    py::object reading = index.attr("_existing_route_pairs")(flattened[py::int_(1)]);
    vp::Local existing = co_await reading;
    py::object writing = writing_missing(index, flattened, existing, batch_size);
    if (!writing.is_none()) {
        co_await writing;
    }
    co_return index;
}

// ------------------------------------------------------------------------------------------ reading

py::object retrieve_all(py::handle self, py::handle options, py::dict extra = py::dict()) {
    extra["query"] = "";
    extra["options"] = options;
    return blocking(self.attr(VP_STR("index")).attr("vector").attr("retrieve"))(**extra);
}

py::object get_routes(py::object self, py::dict kwargs) {
    py::dict extra;
    py::object options = self.attr(VP_STR("_query_option"));
    for (auto [key, value] : kwargs) {
        if (py::str(key).equal(py::str("options"))) {
            options = py::reinterpret_borrow<py::object>(value);
        } else {
            extra[key] = value;
        }
    }
    if (extra.contains("query")) {
        vp::raise(VP_IMPORT("builtins", "TypeError"), "get_routes() got multiple values for keyword argument 'query'");
    }
    py::dict routes;
    for (py::handle record : retrieve_all(self, options, extra)) {
        py::object metadata = record.attr(VP_STR("metadata"));
        py::object route = lookup(metadata, route_key());
        if (!route) {
            continue;
        }
        py::object utterance = lookup(metadata, utterance_key());
        if (!utterance || !vp::truthy(utterance)) {
            continue;
        }
        vorl::aurelio::index::append_to_route(routes, route, utterance);
    }
    return routes;
}

py::tuple get_all(py::object self, py::object prefix, py::object include_metadata) {
    py::list utterances;
    py::list metadata_list;
    const bool with_metadata = vp::truthy(include_metadata);
    for (py::handle record : retrieve_all(self, default_query_option())) {
        py::object metadata = record.attr(VP_STR("metadata"));
        py::object utterance = lookup(metadata, utterance_key());
        if (!utterance) {
            continue;
        }
        if (!vorl::aurelio::index::matches_prefix(utterance, prefix)) {
            continue;
        }
        utterances.append(utterance);
        if (with_metadata) {
            metadata_list.append(metadata);
        }
    }
    return py::make_tuple(utterances, metadata_list);
}

// The stored utterances as the route layer sees them: a content type the index derived itself is not
// route metadata, so a layer over unchanged routes finds nothing to write again.
py::object get_utterances(py::object self, py::object include_metadata) {
    py::object utterances = VP_IMPORT("vorl_pipeline.router.backend.aurelio.index.aurelio_index", "BaseAurelioIndex")
                                .attr("get_utterances")(self, include_metadata);
    for (py::handle utterance : utterances) {
        py::object metadata = utterance.attr(VP_STR("metadata"));
        if (!vp::truthy(metadata) || !metadata.contains(kContentTypeKey)) {
            continue;
        }
        py::object derived = self.attr("_determine_content_type")(utterance.attr(VP_STR("utterance"))).attr("value");
        if (derived.equal(metadata[kContentTypeKey])) {
            metadata.attr("pop")(kContentTypeKey);
        }
    }
    return utterances;
}

py::tuple query(vp::Args &a) {
    py::object self = a["self"];
    py::object vector = a["vector"].attr("tolist")();
    py::object route_filter = a["route_filter"];
    py::object filters = !route_filter.is_none() && py::len(route_filter) > 0 ? in_filter()(kRouteField, route_filter)
                                                                               : py::none();
    py::object options = VP_IMPORT("vorl_datastore.core.filters.schema", "QueryOptions")(py::arg("limit") = a["top_k"]);
    py::object records = blocking(self.attr(VP_STR("index")).attr("vector").attr("retrieve_by_vector"))(
        py::arg("vector") = vector, py::arg("filters") = filters, py::arg("options") = options);
    py::list scores;
    py::list route_names;
    for (py::handle record : records) {
        py::object name = metadata_value(record, route_key());
        if (!vp::truthy(name)) {
            continue;
        }
        scores.append(record.attr(VP_STR("score")));
        route_names.append(name);
    }
    if (route_names.empty()) {
        return py::make_tuple(VP_IMPORT("numpy", "array")(py::list(), py::arg("dtype") = VP_IMPORT("numpy", "float64")),
                              route_names);
    }
    return py::make_tuple(VP_IMPORT("numpy", "array")(scores), route_names);
}

py::object length(py::object self) { return blocking(self.attr(VP_STR("index")).attr("get_size"))(); }

Coro ais_ready(py::object self, py::dict) {
    py::object sizing = self.attr(VP_STR("index")).attr("get_size")();
    py::object size = co_await sizing;
    co_return py::bool_(size > py::int_(0));
}

// ------------------------------------------------------------------------------------------ loaders

py::object parse_routes(py::object self, py::object routes) {
    if (PyList_Check(routes.ptr())) {
        const py::object &route_class = VP_IMPORT("semantic_router", "Route");
        py::dict mapping;
        for (py::handle route : routes) {
            if (!vp::isinstance(route, route_class)) {
                vp::raise(value_error(), "Expected list of Route but got another item type in the list. Pass only "
                                         "Route objects and retry.");
            }
            py::list utterances = vorl::aurelio::index::route_list(mapping, route.attr(VP_STR("name")));
            for (py::handle utterance : route.attr(VP_STR("utterances"))) {
                utterances.append(utterance);
            }
        }
        return mapping;
    }
    if (PyDict_Check(routes.ptr())) {
        return routes;
    }
    vp::raise(value_error(), "Invalid routes format: expected a list of `Route` objects or a dict[str, list], but "
                             "received another type. Pass a list of Route objects or a dict and retry.");
}

bool is_text_or_bytes(py::handle value) { return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()); }

bool is_blank(py::handle text) { return !vp::truthy(text.attr("strip")()); }

// Every route name and utterance checked (and transformed) before the one write.
void load_routes_from_dict(py::object self, py::object routes, py::object transform_utterance, py::dict kwargs) {
    py::list route_list;
    py::list utterance_list;
    py::object routes_dict = self.attr("_parse_routes")(routes);
    const bool transform = vp::truthy(transform_utterance);
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(routes_dict)) {
        if (!PyUnicode_Check(name.ptr()) || is_blank(name)) {
            vp::raise(value_error(), "Invalid route name: expected non-empty string, got: " + vp::safe_repr(name) +
                                         ". Use a non-empty string as the route name and retry.");
        }
        if (!PyList_Check(value.ptr())) {
            vp::raise(value_error(), "Expected a list of utterances for route " + vp::safe_repr(name) +
                                         ". Pass a list of utterances for each route and retry.");
        }
        const std::string plain_name = py::str(name);
        size_t position = 0;
        for (py::handle utterance : value) {
            const std::string at = std::to_string(position++);
            if (!is_text_or_bytes(utterance) || (PyUnicode_Check(utterance.ptr()) && is_blank(utterance))) {
                vp::raise(value_error(), "Invalid utterance at route '" + plain_name + "' index " + at +
                                             ": expected non-empty string or bytes, got " + vp::safe_repr(utterance) +
                                             ". Use non-empty strings or bytes as utterances and retry.");
            }
            py::object processed = py::reinterpret_borrow<py::object>(utterance);
            if (transform) {
                try {
                    processed = transform_utterance(utterance);
                } catch (py::error_already_set &e) {
                    py::object error = vp::catch_exception(e);
                    vp::raise_from(value_error(), "Error preprocessing utterance at route " + vp::safe_repr(name) +
                                                      " index " + at + ". Check the utterance transform and retry.",
                                   error);
                }
            }
            if (!is_text_or_bytes(processed)) {
                vp::raise(value_error(), "Processed utterance at route '" + plain_name + "' index " + at +
                                             " must be str or bytes, but the transform returned another type. Return "
                                             "str or bytes from the utterance transform and retry.");
            }
            route_list.append(name);
            utterance_list.append(processed);
        }
    }
    self.attr("add")(py::list(), route_list, utterance_list, **kwargs);
}

void load_routes_from_json(py::object self, py::object file_path, py::object transform_utterance, py::dict) {
    py::object path = VP_IMPORT("pathlib", "Path")(file_path);
    py::object suffix = path.attr("suffix");
    if (!suffix.equal(py::str(".json"))) {
        vp::raise(value_error(), "Expected a '.json' file, got " + vp::safe_repr(suffix) + " instead. Use a '.json' file and retry.");
    }
    py::object document = VP_IMPORT("json", "loads")(path.attr("read_text")(py::arg("encoding") = "utf-8"));
    self.attr("load_routes_from_dict")(document, transform_utterance);
}

// ------------------------------------------------------------------------------------------ module

// A member's signature with its declared types: `types` maps parameter names (and "return") to type
// expressions over the module's names.
vp::Signature typed(vp::Module module, vp::Signature signature,
                    std::initializer_list<std::pair<const char *, const char *>> types) {
    py::dict names = module.attr("__dict__");
    for (const auto &[name, expression] : types) {
        py::object type = VP_IMPORT("builtins", "eval")(expression, names);
        if (std::string(name) == "return") {
            signature.returns(type);
        } else {
            signature.annotate(name, type);
        }
    }
    return signature;
}

void define_index(vp::Module module) {
    vorl::extras::require("semantic_router", "aurelio-datastore");
    module.attr("in_") = vp::Module::import("vorl_datastore.core.filters.filter").attr("in_");
    py::object query_options = vp::Module::import("vorl_datastore.core.filters.schema").attr("QueryOptions");
    module.attr("QueryOptions") = query_options;
    vp::Module data_store = vp::Module::import("vorl_datastore.data_store.base");
    module.attr("BaseDataStore") = data_store.attr("BaseDataStore");
    module.attr("CapabilityType") = data_store.attr("CapabilityType");
    module.attr("Vector") = vp::Module::import("vorl_inference.schema").attr("Vector");
    module.attr("Route") = vp::Module::import("semantic_router").attr("Route");
    py::object base = vp::Module::import("vorl_pipeline.router.backend.aurelio.index.aurelio_index").attr("BaseAurelioIndex");
    module.attr("BaseAurelioIndex") = base;
    module.attr("flatten_routes") = vp::Module::import("vorl_pipeline.router.backend.aurelio.route_utils").attr("flatten_routes");
    module.attr("ContentType") = vp::Module::import("vorl_pipeline.router.schema").attr("ContentType");
    module.attr("encode_bytes") = vp::Module::import("vorl_pipeline.router.utils").attr("encode_bytes");

    py::object default_option = query_options(py::arg("limit") = py::none());
    module.attr("DEFAULT_GET_ALL_QUERY_OPTION") = default_option;
    module.attr("ROUTE_PAYLOAD_KEY") = route_key();
    module.attr("UTTERANCE_PAYLOAD_KEY") = utterance_key();
    module.attr("CONTENT_TYPE_KEY") = kContentTypeKey;

    const char *add_signature =
        "self, embeddings, routes, utterances, function_schemas=None, metadata_list=None, batch_size=None";
    const std::initializer_list<std::pair<const char *, const char *>> add_types = {
        {"embeddings", "list[list[float]]"}, {"routes", "list[str]"}, {"utterances", "list[Any]"},
        {"function_schemas", "list[dict[str, Any]] | None"}, {"metadata_list", "list[dict[str, Any]] | None"},
        {"batch_size", "int | None"}, {"return", "None"}};

    py::object private_attr = VP_IMPORT("pydantic", "PrivateAttr");
    vp::ClassBuilder index(module, "DataStoreAdapterIndex", py::make_tuple(base));
    index
        .doc("Route examples kept in a vorl_datastore data store with the vector capability, one record per "
             "utterance (metadata sr_route, sr_utterance and, when written by `from_routes`, content_type). The store "
             "embeds each record's text; `query` searches it by vector, restricted to a route filter. Image (bytes) "
             "examples are refused, since the store would embed their base64 text.")
        .attr("model_config", vorl::aurelio::native_model_config())
        .attr("_query_option", private_attr())
        .attr("_local_routes", private_attr())
        .def("__init__",
             typed(module, vp::Signature("self, data_store, query_option=_, **kwargs").def("query_option", default_option),
                   {{"data_store", "BaseDataStore"}, {"query_option", "QueryOptions"}, {"kwargs", "Any"}}),
             init)
        .def_async_classmethod("from_routes",
                               typed(module, "cls, routes, data_store, batch_size=None",
                                     {{"routes", "list[Route]"}, {"data_store", "BaseDataStore"},
                                      {"batch_size", "int | None"}, {"return", "Self"}}),
                               from_routes,
                               {.doc = "A new index over `data_store` holding every (route, utterance) pair of "
                                       "`routes`; only the pairs not stored yet are written, in one call."})
        .def_async("_existing_route_pairs",
                   typed(module, "self, route_names", {{"route_names", "list[str]"}, {"return", "set[tuple[str, Any]]"}}),
                   existing_route_pairs,
                   {.doc = "The (route, stored utterance) pairs already stored for these route names."})
        .def_staticmethod("_determine_content_type",
                          typed(module, "content", {{"content", "str"}, {"return", "ContentType"}}),
                          [](py::handle content) {
            return vorl::aurelio::index::content_type_of(content);
        }, {.doc = "ContentType of an utterance: BASE64 for bytes and data: URIs, URL for http(s), else PLAINTEXT."})
        .def("set_local_routes", typed(module, "self, routes", {{"routes", "list[Route]"}, {"return", "None"}}),
             [](py::object self, py::object routes) { self.attr(VP_STR("_local_routes")) = routes; },
             {.doc = "Keeps the given routes as `_local_routes`."})
        .def("__len__", typed(module, "self", {{"return", "int"}}), length, {.doc = "The number of records in the data store."})
        .def("_prepare_chunks",
             typed(module, "self, routes, utterances, metadata_list",
                   {{"routes", "list[str]"}, {"utterances", "list[Any]"},
                    {"metadata_list", "list[dict[str, Any]] | None"}, {"return", "list[Chunk]"}}),
             prepare_chunks,
             {.doc = "One record per utterance with its metadata and sr_route/sr_utterance, checked first."})
        .def("add", typed(module, add_signature, add_types), add, {.doc = "Writes one record per utterance through the store, which embeds them (blocking); "
                          "`embeddings` and `function_schemas` are not used."})
        .def_async("aadd", typed(module, add_signature, add_types), aadd, {.doc = "`add` on the caller's event loop."})
        .def("get_routes", typed(module, "self, **kwargs", {{"kwargs", "Any"}, {"return", "dict[str, list]"}}),
             get_routes,
             {.doc = "Route name to its stored utterances; `options` replaces the index's query options, other "
                     "keywords go to the store's retrieval."})
        .def("query",
             typed(module, "self, vector, top_k=5, route_filter=None, retrieval_params=None, **kwargs",
                   {{"vector", "np.ndarray"}, {"top_k", "int"}, {"route_filter", "list[str] | None"},
                    {"retrieval_params", "dict | None"}, {"kwargs", "Any"}, {"return", "tuple[np.ndarray, list[str]]"}}),
             query,
             {.doc = "Scores and route names of at most `top_k` records most similar to `vector`, within "
                     "`route_filter`."})
        .def("is_ready", typed(module, "self, **kwargs", {{"kwargs", "Any"}, {"return", "bool"}}),
             [](py::object self, py::dict) { return py::len(self) > 0; },
             {.doc = "Whether the store holds at least one record."})
        .def_async("ais_ready", typed(module, "self, **kwargs", {{"kwargs", "Any"}, {"return", "bool"}}), ais_ready, {.doc = "Whether the store holds at least one record."})
        .def("_get_all",
             typed(module, "self, prefix=None, include_metadata=False",
                   {{"prefix", "str | None"}, {"include_metadata", "bool"}, {"return", "tuple[list[str], list[dict]]"}}),
             get_all,
             {.doc = "The stored utterances (those starting with `prefix` when given) and, with `include_metadata`, "
                     "their records' metadata."})
        .def("get_utterances", "self, include_metadata=False", get_utterances,
             {.doc = "The stored utterances as the route layer's Utterance records, without a derived content type."})
        .def("load_routes_from_json",
             typed(module, "self, file_path, transform_utterance=None, **kwargs",
                   {{"file_path", "str"}, {"transform_utterance", "Any"}, {"kwargs", "Any"}, {"return", "None"}}),
             load_routes_from_json,
             {.doc = "Loads a JSON object of route names to utterance lists from a '.json' file and stores it."})
        .def("load_routes_from_dict",
             typed(module, "self, routes, transform_utterance=None, **kwargs",
                   {{"routes", "list[Route] | dict[str, list[Any]]"}, {"transform_utterance", "Any"}, {"kwargs", "Any"},
                    {"return", "None"}}),
             load_routes_from_dict,
             {.doc = "Stores routes given as Route objects or a dict, each utterance checked and optionally "
                     "transformed first; further keywords go to `add`."})
        .def("_parse_routes",
             typed(module, "self, routes", {{"routes", "list[Route] | dict[str, list[Any]]"}, {"return", "dict[str, list]"}}),
             parse_routes,
             {.doc = "Route name to utterance list, from a list of Route objects or a dict (returned as it is)."});
    index.build();
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.aurelio.index.data_store_adapter_index", false) {
    module.doc() = "A route index over a vorl_datastore data store with the vector capability.";
    module.attr("json") = vp::Module::import("json");
    module.attr("Path") = VP_IMPORT("pathlib", "Path");
    module.attr("Any") = VP_IMPORT("typing", "Any");
    module.attr("Self") = VP_IMPORT("typing", "Self");
    module.attr("urlparse") = VP_IMPORT("urllib.parse", "urlparse");
    module.attr("np") = vp::Module::import("numpy");
    module.attr("Chunk") = VP_IMPORT("vorl_core.schema.chunk", "Chunk");
    module.attr("syncify") = VP_IMPORT("vorl_core.utils.concurrency", "syncify");
    module.attr("check_optional_packages") = VP_IMPORT("vorl_core.utils.imports", "check_optional_packages");
    module.attr("PipelineValueError") = value_error();
    vorl::aurelio::index::define_guarded(module, "DataStoreAdapterIndex", define_index);
}
