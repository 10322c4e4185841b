// Private to the module vorl_pipeline.router.semantic_router: what its parts (semantic_router.<concern>.cpp)
// share. semantic_router.cpp builds SemanticRouter and holds its construction and route selection; its parts hold
// the backends' strategy mappings (`backends`) and the class methods that build a router over each (`factories`).
#pragma once

#include "native/bridge.hpp"

#include <string>

namespace vorl::router::semantic_routers {
namespace py = pybind11;

inline constexpr const char *kModule = "vorl_pipeline.router.semantic_router";

// A name of vorl_pipeline.router.schema.
py::object schema(const char *name);
// A name the module imported when it loaded, read when used (so it can be replaced on the module).
py::object module_name(const char *name);

// ---- semantic_router.backends.cpp: the adapter class of each strategy ---------------------------------------

const py::object &similarity_strategy();
// The adapter class of each semantic strategy of the native backend, of the Aurelio backend.
py::dict native_mapping();
py::dict aurelio_mapping();
// The module's check that the Aurelio library is installed (read when used, so it can be replaced).
void require_aurelio_library();
bool is_native(py::handle backend_type);
// The strategy mapping of a backend type: the native one for BackendType.NATIVE, else Aurelio's.
py::dict backend_mapping(py::handle backend_type);
// The adapter class of `strategy`, or a null object when the mapping does not offer it (an
// unhashable strategy is offered by none).
py::object adapter_class_for(py::dict mapping, py::handle strategy);
std::string keys_text(py::dict mapping);
// The adapter class of `strategy` for a backend, or the ValueError naming the strategies it offers.
py::object strategy_adapter(py::handle backend_type, py::handle strategy, const char *backend_name);

// ---- semantic_router.factories.cpp: SemanticRouter's class methods -----------------------------------------

py::object native(vp::Args &a);
py::object aurelio(vp::Args &a);
py::object knn(py::object cls, py::object default_route, py::object valid_routes, py::object model_path,
               py::object config, py::object encoder);
py::object from_file(py::object cls, py::object backend_type, py::object strategy, py::object file_path,
                     py::object default_route, py::object valid_routes, py::dict kwargs);
py::object from_preset(vp::Args &a);

}  // namespace vorl::router::semantic_routers
