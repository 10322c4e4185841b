// Route-layer configuration files (JSON or YAML), read as data: the library's own loaders import the
// module a route's `llm` names and build any encoder type, remote ones included, so the file is parsed
// here, checked, and the layer built from its routes over a local encoder (aurelio_adapter.layer_file.cpp).
#pragma once

#include "native/bridge.hpp"

namespace vorl::aurelio {
namespace py = pybind11;

// The project's CLIP encoder over the model `name` (a hub id or a local directory).
py::object clip_image_encoder(py::handle name);

// The route layer of the configuration file at `file_path` (".json" or ".yaml", tested exactly), over a
// fresh local index filled from its routes.
py::object load_route_layer_file(py::handle file_path);

}  // namespace vorl::aurelio
