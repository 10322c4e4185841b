// Declarations of the classifier backend's utilities that the adapters call directly.
#pragma once

#include "native/bridge.hpp"

namespace vorl::router::llmrouter {
namespace py = pybind11;

// One embedding as the float32 tensor of shape [1, D] an MLP routing model takes; refuses empty,
// multi-row, non-numeric and zero-width embeddings with PipelineValueError.
py::object embedding_to_tensor(py::object embedding);

}  // namespace vorl::router::llmrouter
