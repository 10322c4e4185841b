// Private to the module vorl_pipeline.router.backend.native.semantic.similarity_adapter: what its parts
// share. similarity_adapter.cpp builds the class (construction, route checks, route files) and
// declares its operations; similarity_adapter.embedding.cpp fills the route embedding cache;
// similarity_adapter.selection.cpp routes and scores.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"

#include <vector>

namespace vorl::router::semantic {
namespace py = pybind11;

inline constexpr const char *kModule = "vorl_pipeline.router.backend.native.semantic.similarity_adapter";

// The bodies of the operations the parts implement; similarity_adapter.cpp declares all operations of
// the class, in the class's order.
vp::Coro route(py::object self, py::object source, py::object route_filter, py::dict kwargs);  // selection
vp::Coro select_route(py::object self, py::object input_embedding, py::object route_filter);  // selection
py::object validate_route_filter(py::object self, py::object route_filter);                  // selection
vp::Coro embed_routes(py::object self);                                                       // embedding
vp::Coro ensure_route_embeddings(py::object self, py::object routes_to_check);               // embedding
// Registers the class's own `_validate_route_filter`, `_ensure_route_embeddings` and `_select_route`,
// which `route` then runs in its own frame unless they are replaced.
void register_own_hooks(py::handle cls);  // selection

using vorl::errors::value_error;
using vorl::errors::runtime_error;

// Whether `routes_to_check` is the set of the available routes that routing took from the stored matrix, every
// one of them cached, with the cache unchanged since: nothing is then missing.
bool all_cached_and_unchanged(py::handle self, py::handle routes_to_check);  // selection

// The route names in selection order: the example routes as given, then the routes that only have
// cached vectors, each name once.
std::vector<py::object> ordered_routes(py::handle self);  // similarity_adapter.selection.cpp

inline bool contains(py::handle container, py::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

}  // namespace vorl::router::semantic
