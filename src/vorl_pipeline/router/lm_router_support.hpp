// What the LM router and the deprecated LM-based router share: the record of preset arguments and
// route selection through the backend (defined in lm_router.support.cpp).
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/router/backend/native/adapter_support.hpp"

#include <string>

namespace vorl::router {
namespace py = pybind11;

// The image preset's default route: the generic image domain.
inline constexpr const char *kImageDefaultRoute = "general_image";

// The data model that validates `preset_kwargs` of from_preset: the invoker and prompt-builder
// keywords, the output key and the routes, which default to the image domains of the preset table.
py::object make_preset_kwargs_model(vp::Module module, const char *name, const char *doc);

// The start of an LM router module: its adapter module imported, the inference library required,
// the output-key constant and the preset arguments' record `<router>PresetKwargs` (answered).
py::object begin_lm_router_module(vp::Module module, const char *adapter_module, const std::string &router);

// `preset_kwargs` validated by `model` (an empty mapping when it is None or empty).
inline py::object validated_preset_kwargs(py::handle model, py::handle preset_kwargs) {
    return model.attr("model_validate")(vp::truthy(preset_kwargs) ? py::reinterpret_borrow<py::object>(preset_kwargs)
                                                                  : py::object(py::dict()));
}

// The constructor keywords from_preset sets from validated preset arguments, then the caller's.
py::dict preset_constructor_keywords(py::dict own, py::handle validated, py::handle cls, py::handle kwargs);

// `_select_route` of both routers: the backend's route, or the default route with the reason the
// backend found none (NO_ANSWER for no route or an empty one), logged as a warning. Any backend is
// asked through its `route`.
vp::Coro select_route_through_backend(py::object self, py::object source, py::object route_filter);

}  // namespace vorl::router
