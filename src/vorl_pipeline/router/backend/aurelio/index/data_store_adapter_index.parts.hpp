// Private to the module vorl_pipeline.router.backend.aurelio.index.data_store_adapter_index: what its parts
// (data_store_adapter_index.<concern>.cpp) share. data_store_adapter_index.cpp builds the DataStoreAdapterIndex
// class and holds its construction; its parts hold the members that write records (`writes`), read them
// (`reads`) and load routes from a dict or a file (`loaders`).
#pragma once

#include "vorl_pipeline/router/backend/aurelio/index/index_support.hpp"

namespace vorl::aurelio::index::data_store {
namespace py = pybind11;

inline constexpr const char *kModule = "vorl_pipeline.router.backend.aurelio.index.data_store_adapter_index";
inline constexpr const char *kContentTypeKey = "content_type";
inline constexpr const char *kRouteField = "metadata.sr_route";

inline const py::object &default_query_option() { return VP_IMPORT(kModule, "DEFAULT_GET_ALL_QUERY_OPTION"); }
inline const py::object &in_filter() { return VP_IMPORT("vorl_datastore.core.filters.filter", "in_"); }

// The store operation `bound` run to completion from blocking code.
inline py::object blocking(py::handle bound) { return VP_IMPORT("vorl_core.utils.concurrency", "syncify")(bound); }

inline py::object stored_form(py::handle utterance) {
    return VP_IMPORT("vorl_pipeline.router.utils", "encode_bytes")(utterance);
}

inline py::handle route_key() { return VP_STR("sr_route"); }
inline py::handle utterance_key() { return VP_STR("sr_utterance"); }

// metadata[key], or a null object when the key is absent (a dict is read without a method call;
// data_store_adapter_index.reads.cpp).
py::object lookup(py::handle metadata, py::handle key);

// ---- the members' bodies ----------------------------------------------------------------------------------

// data_store_adapter_index.writes.cpp
py::list prepare_chunks(py::object self, py::object routes, py::object utterances, py::object metadata_list);
void add(vp::Args &a);
vp::Coro aadd(vp::Args a);
vp::Coro existing_route_pairs(py::object self, py::object route_names);
vp::Coro from_routes(py::object cls, py::object routes, py::object data_store, py::object batch_size);

// data_store_adapter_index.reads.cpp
py::object get_routes(py::object self, py::dict kwargs);
py::tuple get_all(py::object self, py::object prefix, py::object include_metadata);
py::object get_utterances(py::object self, py::object include_metadata);
py::tuple query(vp::Args &a);
py::object length(py::object self);
vp::Coro ais_ready(py::object self, py::dict);

// data_store_adapter_index.loaders.cpp
py::object parse_routes(py::object self, py::object routes);
void load_routes_from_dict(py::object self, py::object routes, py::object transform_utterance, py::dict kwargs);
void load_routes_from_json(py::object self, py::object file_path, py::object transform_utterance, py::dict);

}  // namespace vorl::aurelio::index::data_store
