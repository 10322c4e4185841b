// Private to the module vorl_pipeline.router.aurelio_semantic_router.index.vector_store_adapter_index: what its
// parts (vector_store_adapter_index.<concern>.cpp) share. vector_store_adapter_index.cpp builds the
// VectorStoreAdapterIndex class and holds its construction; its parts hold the writes and the local route
// cache (`writes`) and the reads (`reads`).
#pragma once

#include "vorl_pipeline/router/backend/aurelio/index/index_support.hpp"

namespace vorl::aurelio::index::vector_store {
namespace py = pybind11;

inline constexpr const char *kModule = "vorl_pipeline.router.aurelio_semantic_router.index.vector_store_adapter_index";
inline constexpr const char *kRouteKey = "sr_route";
inline constexpr const char *kUtteranceKey = "sr_utterance";
inline constexpr const char *kContentTypeKey = "content_type";
inline constexpr long kFetchLimit = 1000;

// The awaited result of the store operation `operation` (an async callable), from blocking code
// (vector_store_adapter_index.reads.cpp).
py::object run_blocking(py::handle operation, py::tuple args = py::tuple());

// `item in container` (vector_store_adapter_index.reads.cpp).
bool contains(py::handle container, py::handle item);

// ---- the members' bodies ----------------------------------------------------------------------------------

// vector_store_adapter_index.writes.cpp
void add(py::object self, py::object embeddings, py::object routes, py::object utterances, py::object function_schemas,
         py::object metadata_list);
void set_local_routes(py::object self, py::object routes);
void update_local_routes(py::object self, py::object new_routes, py::object new_utterances);
py::object build_route_list(py::object self, py::object routes, py::object utterances);

// vector_store_adapter_index.reads.cpp
py::object length(py::object self);
py::object get_routes(py::object self, py::object retrieval_params);
py::object query(py::object self, py::object vector, py::object top_k, py::object route_filter,
                 py::object retrieval_params, py::object min_similarity);
py::object is_ready(py::object self);
vp::Coro ais_ready(py::object self);
py::object get_all(py::object self, py::object prefix, py::object include_metadata, py::object retrieval_params);
vp::Coro fetch_all_chunks(py::object self, py::object retrieval_params);

}  // namespace vorl::aurelio::index::vector_store
