// Private to the module vorl_pipeline.router.backend.native.semantic.similarity_adapter: what its parts
// share. similarity_adapter.cpp builds the class (construction, route checks, route files);
// similarity_adapter.embedding.cpp fills the route embedding cache; similarity_adapter.selection.cpp
// routes and scores.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"

#include <vector>

namespace vorl::router::semantic {
namespace py = pybind11;

inline constexpr const char *kModule = "vorl_pipeline.router.backend.native.semantic.similarity_adapter";

void add_embedding_members(vp::ClassBuilder &adapter);  // similarity_adapter.embedding.cpp
void add_selection_members(vp::ClassBuilder &adapter);  // similarity_adapter.selection.cpp

using vorl::arguments::value_error;
inline const py::object &runtime_error() { return VP_IMPORT("vorl_pipeline.exceptions", "PipelineRuntimeError"); }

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
