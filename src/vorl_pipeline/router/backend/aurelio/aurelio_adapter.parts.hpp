// Private to the module vorl_pipeline.router.backend.aurelio.aurelio_adapter: what its parts
// (aurelio_adapter.<concern>.cpp) share. aurelio_adapter.cpp builds the AurelioSimilarityAdapter class and
// holds its construction and route parsing; its parts hold routing and the deferred route layer (`routing`),
// the class's other constructors (`constructors`) and the route-layer files (`layer_file`, declared in
// route_layer_file.hpp).
#pragma once

#include "native/bridge.hpp"

namespace vorl::aurelio::adapter {
namespace py = pybind11;

inline constexpr const char *module_name = "vorl_pipeline.router.backend.aurelio.aurelio_adapter";

inline const py::object &base_adapter() {
    return VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter");
}
inline const py::object &base_em_invoker() {
    return VP_IMPORT("vorl_inference.em_invoker.em_invoker", "BaseEMInvoker");
}

inline py::object library(const char *module, const char *name) { return vp::Module::import(module).attr(name); }

// ---- aurelio_adapter.cpp ----------------------------------------------------------------------------------

bool is_invoker_encoder(py::handle encoder);
py::object wrap_invoker(py::handle invoker, py::handle score_threshold);
py::object build_index_from_routes(py::object routes, py::object encoder);
py::object parse_routes(py::object route_examples, py::object index);
py::object convert_to_bytes_compat_routes(py::object routes);
// The routes as the route layer takes them: all bytes-compatible when any utterance is bytes.
py::object layer_routes(py::object routes);
vp::Coro async_build_index_from_routes(py::object routes, py::object encoder);

// ---- aurelio_adapter.routing.cpp --------------------------------------------------------------------------

vp::Coro route(py::object self, py::object source, py::dict kwargs);
vp::Coro embed_routes(py::object self);

// ---- aurelio_adapter.constructors.cpp ---------------------------------------------------------------------

py::object from_file(py::object cls, py::object file_path, py::object encoder, py::dict kwargs);
py::object from_preset(vp::Args &a);

}  // namespace vorl::aurelio::adapter
