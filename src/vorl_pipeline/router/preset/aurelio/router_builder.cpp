// Fills a route index with the embeddings of a route table, batch by batch, and returns the
// configuration of an Aurelio semantic router over it.
#include "vorl_pipeline/router/preset/aurelio/router_builder.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"

#include <string>
#include <utility>

namespace {
namespace py = pybind11;

constexpr const char *store_index_module = "vorl_pipeline.router.aurelio_semantic_router.index.vector_store_adapter_index";

using vorl::errors::value_error;
using vorl::errors::runtime_error;
using vorl::router::builder::filter_valid_utterances;
using vorl::router::builder::index_in_batches;
using vorl::router::builder::Indexed;
using vorl::router::builder::logger;

// None and an empty table are both refused, since the test is on truthiness.
void require_routes(py::handle routes_dict) {
    if (!vp::truthy(routes_dict)) {
        vp::raise(value_error(), "routes_dict cannot be empty. Pass at least one route and retry.");
    }
}

// The table's utterances in order, each beside the name of its route.
std::pair<py::list, py::list> flatten(py::handle routes_dict) {
    // `{"a": ["x", "y"], "b": ["z"]}` gives routes `[a, a, b]` and utterances `[x, y, z]`. The two
    // lists have equal length, as batch slicing requires. A route without examples adds no entry.
    py::list routes;
    py::list utterances;
    for (py::handle item : routes_dict.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        for (py::handle utterance : pair[1]) {
            routes.append(pair[0]);
            utterances.append(utterance);
        }
    }
    return {routes, utterances};
}

// Nothing could be stored: the builders refuse to hand out a router over an empty index.
[[noreturn]] void raise_nothing_indexed(Py_ssize_t attempted) {
    // Zero attempts means the table held no examples, which calls for a different remedy than
    // examples that all failed.
    if (attempted == 0) {
        vp::raise(runtime_error(), "No utterance was indexed: the routes hold no example utterance. Add examples to "
                                   "the routes and retry.");
    }
    vp::raise(runtime_error(), "No utterance was indexed: all " + std::to_string(attempted) +
                                   " utterance(s) failed preparation or encoding. Check the examples (for images, "
                                   "their URLs and the allow-lists) and the encoder, and retry.");
}

void log_indexed(const Indexed &indexed, Py_ssize_t attempted) {
    logger().attr("info")("Successfully populated index with " + std::to_string(indexed.utterances) +
                          " utterances across " + std::to_string(py::len(indexed.routes)) + " routes");
    // With 10 attempted and 8 indexed, the warning reads "2 of 10". A partial loss is reported
    // here but does not stop the build.
    if (indexed.utterances < attempted) {
        logger().attr("warning")(std::to_string(attempted - indexed.utterances) + " of " + std::to_string(attempted) +
                                 " utterance(s) failed preparation or encoding and were not indexed.");
    }
}

// Both builders and the Python-level function use this, so the key names are set in one place.
py::object make_router_config(py::handle valid_routes, py::handle encoder, py::handle index, py::handle default_route,
                              py::handle auto_sync) {
    py::dict config;
    config["default_route"] = default_route;
    config["valid_routes"] = valid_routes;
    config["encoder"] = encoder;
    config["index"] = index;
    config["auto_sync"] = auto_sync;
    return config;
}

// Iterating the table gives its keys, so a route stays valid even when none of its utterances was
// indexed.
py::object route_names(py::handle routes_dict) { return py::set(py::iter(routes_dict)); }

// The table is flattened, embedded into a new index, and the index is put into a configuration.
// Empty input is refused before the encoder is called, and a run that stored nothing is refused
// afterwards.
py::object build_router_with_local_index(vp::Args &a) {
    py::object local_index_type = VP_IMPORT("semantic_router.index", "LocalIndex");
    require_routes(a["routes_dict"]);
    auto [routes, utterances] = flatten(a["routes_dict"]);
    const Py_ssize_t attempted = py::len(utterances);
    if (attempted == 0) {
        raise_nothing_indexed(attempted);
    }
    const py::object &encoder = a["encoder"];
    py::object local_index = local_index_type();
    // Keywords beyond the signature reach `prepare_fn` through `kwargs`; without a `prepare_fn`
    // they have no effect.
    Indexed indexed = index_in_batches(encoder, local_index, routes, utterances, a["batch_size"], a["prepare_fn"], a["kwargs"]);
    // The index was created just above, so zero indexed utterances means it is still empty.
    if (indexed.utterances == 0) {
        raise_nothing_indexed(attempted);
    }
    // The dimension of what was embedded: the prepared inputs (for images, the downloaded images), which
    // an image-only encoder embeds where it could not embed the raw example (a URL text).
    local_index.attr("dimensions") = indexed.dimensions;
    log_indexed(indexed, attempted);
    return make_router_config(route_names(a["routes_dict"]), encoder, local_index, a["default_route"], a["auto_sync"]);
}

// The (route, utterance) pairs a store already holds.
py::set stored_pairs(py::handle index) {
    // Tuples compare by value, so the set answers whether a route already has an utterance. The
    // same text under two routes counts as two pairs.
    py::set pairs;
    for (py::handle route : index.attr("get_routes")()) {
        for (py::handle utterance : route.attr("utterances")) {
            pairs.add(py::make_tuple(route.attr("name"), utterance));
        }
    }
    return pairs;
}

// What the store holds is compared with the table, and the difference alone is embedded. A second
// call with an unchanged table and a fully filled store therefore makes no encoder call.
py::object build_router_with_data_store(vp::Args &a) {
    py::object route_type = VP_IMPORT("semantic_router.route", "Route");
    require_routes(a["routes_dict"]);
    const py::object &content_type_key = VP_IMPORT(store_index_module, "CONTENT_TYPE_KEY");
    py::object url_content = VP_IMPORT("vorl_pipeline.router.schema", "ContentType").attr("URL").attr("value");
    py::list routes;
    for (py::handle item : a["routes_dict"].attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        // Each route gets a dict of its own, so changing one route's metadata leaves the others
        // alone.
        py::dict metadata;
        metadata[content_type_key] = url_content;
        routes.append(route_type(py::arg("name") = pair[0], py::arg("utterances") = pair[1], py::arg("metadata") = metadata));
    }
    py::object index = VP_IMPORT(store_index_module, "VectorStoreAdapterIndex")(py::arg("index") = a["data_store"]);
    Py_ssize_t stored = 0;
    // Only the size check is wrapped in this error, with the original attached as its cause. A
    // failure while reading the stored pairs below reaches the caller unchanged.
    try {
        stored = py::len(index);
    } catch (py::error_already_set &e) {
        py::object error = vp::catch_exception(e);
        vp::raise_from(runtime_error(), "Failed to check the size of the data store: " + vp::safe_str(error) +
                                            ". Check that the data store is reachable and retry.",
                       error);
    }
    // The stored routes are read only when the store reports vectors; otherwise every pair of the
    // table counts as missing.
    py::set present = stored > 0 ? stored_pairs(index) : py::set();
    index.attr("set_local_routes")(routes);

    // each (route, utterance) of the table the store lacks, once; the store keeps bytes as base64 text
    auto [table_routes, table_utterances] = flatten(a["routes_dict"]);
    const py::object &stored_text = VP_IMPORT("vorl_pipeline.router.utils", "encode_bytes");
    py::list missing_routes;
    py::list missing_utterances;
    for (size_t position = 0; position < table_routes.size(); ++position) {
        py::object route = table_routes[position];
        py::object utterance = table_utterances[position];
        // The comparison uses the stored text form, whereas the lists below keep the raw
        // utterance, because that is what `prepare_fn` and the encoder are given.
        py::tuple pair = py::make_tuple(route, stored_text(utterance));
        if (!present.contains(pair)) {
            // Adding the pair at once makes a repeat in the table count as present. With ("a",
            // "x") stored and the table `{"a": ["x", "y", "y"]}`, just one "y" is missing.
            present.add(pair);
            missing_routes.append(route);
            missing_utterances.append(utterance);
        }
    }
    const Py_ssize_t attempted = py::len(missing_utterances);
    // The configuration refers to the same index object that is filled below, so it can be made
    // before the utterances are added.
    py::object config =
        make_router_config(route_names(a["routes_dict"]), a["encoder"], index, a["default_route"], a["auto_sync"]);
    // An empty store with nothing to add does not return here: it goes on, indexes nothing, and
    // ends in the error about routes without examples.
    if (attempted == 0 && stored > 0) {
        logger().attr("info")("Index already holds every utterance of the routes (" + std::to_string(stored) +
                              " vectors), nothing to add.");
        return config;
    }
    logger().attr("info")(stored == 0 ? std::string("Index is empty, populating...")
                                      : "Index holds " + std::to_string(stored) + " vectors, adding the " +
                                            std::to_string(attempted) + " missing utterances...");
    Indexed indexed = index_in_batches(a["encoder"], index, missing_routes, missing_utterances, a["batch_size"],
                                       a["prepare_fn"], a["kwargs"]);
    // A store that already held vectors can still serve routes, so a run that added nothing is
    // fatal only when the store was empty. In the other case log_indexed warns about the failures.
    if (indexed.utterances == 0 && stored == 0) {
        raise_nothing_indexed(attempted);
    }
    log_indexed(indexed, attempted);
    return config;
}

}  // namespace

VP_MODULE("vorl_pipeline.router.preset.aurelio.router_builder", false) {
    module.doc() = "Builders of Aurelio semantic router configurations over a filled route index.";
    vp::Module::import("concurrent.futures");
    vp::Module::import("vorl_datastore.vector_data_store");
    vp::Module::import("vorl_pipeline.exceptions");
    vp::Module::import("vorl_pipeline.router.schema");
    vp::Module::import(store_index_module);
    // The signatures below spell out 'general_image' themselves, so a change to this constant has
    // to be repeated there.
    module.attr("DEFAULT_ROUTE_NAME") = "general_image";
    const std::string name = py::str(module.attr("__name__"));
    module.attr("logger") = VP_IMPORT("vorl_core.utils", "LoggerManager")().attr("get_logger")(name);

    vp::def(module, "make_router_config", "valid_routes, encoder, index, default_route='general_image', auto_sync='local'",
            make_router_config,
            {.doc = "The keyword arguments of the Aurelio semantic router: default_route, valid_routes, encoder, "
                    "index and auto_sync."});
    vp::def(module, "_filter_valid_utterances", "routes, utterances, values, label", filter_valid_utterances,
            {.doc = "The routes, utterances and values of the entries whose value is not None (three new lists); "
                    "warns when none is left."});
    // The lambda discards the totals, so a Python caller gets None and learns of skipped
    // utterances from the log alone.
    vp::def(module, "index_utterances_in_batches", "encoder, index, routes, utterances, batch_size, prepare_fn=None, **kwargs",
            [](py::handle encoder, py::handle index, py::handle routes, py::handle utterances, py::handle batch_size,
               py::handle prepare_fn, py::dict kwargs) {
                index_in_batches(encoder, index, routes, utterances, batch_size, prepare_fn, kwargs);
            },
            {.doc = "Embeds the utterances batch by batch (one encoder call each, after `prepare_fn(utterance, "
                    "**kwargs)` on a thread pool when given) and adds those that were prepared and encoded to "
                    "`index` under their own utterance text."});
    // The builder reads its arguments by name, so the names in this signature have to match the
    // keys it looks up in `a`.
    vp::def(module, "build_router_with_local_index",
            "encoder, routes_dict, batch_size=10, default_route='general_image', auto_sync='local', prepare_fn=None, **kwargs",
            build_router_with_local_index,
            {.doc = "The router configuration over a new LocalIndex filled with the embeddings of `routes_dict`. "
                    "PipelineRuntimeError when no utterance could be indexed."});
    // This takes the same arguments as the local builder plus `data_store`, placed second, so
    // positional calls are not interchangeable between the two.
    vp::def(module, "build_router_with_data_store",
            "encoder, data_store, routes_dict, batch_size=10, default_route='general_image', auto_sync='local', "
            "prepare_fn=None, **kwargs",
            build_router_with_data_store,
            {.doc = "The router configuration over a VectorStoreAdapterIndex of `data_store`; only the (route, "
                    "utterance) pairs the store lacks are embedded and written. PipelineRuntimeError when the "
                    "store's size cannot be read or an empty store could not be filled."});
}
