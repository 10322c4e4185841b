// Private to the module vorl_pipeline.router.backend.llmrouter.classifier.mlp_adapter: what its parts
// (mlp_adapter.<concern>.cpp) share. mlp_adapter.cpp builds the LLMRouterMLPAdapter class and holds its
// construction and the model's loading; its part holds prediction (`prediction`).
#pragma once

#include "native/bridge.hpp"

namespace vorl::router::classifier::mlp {
namespace py = pybind11;

inline constexpr const char *kModule = "vorl_pipeline.router.backend.llmrouter.classifier.mlp_adapter";

// Whether a model type tag, or the adapter's loaded model, is a PyTorch network (mlp_adapter.cpp).
bool is_pytorch_tag(py::handle model_type);
bool is_pytorch(py::handle self);

// ---- mlp_adapter.prediction.cpp ---------------------------------------------------------------------------

vp::Coro prepare_for_inference(py::object self, py::object embedding);
vp::Coro predict(py::object cls, py::object self, py::object embedding);
vp::Coro predict_with_threshold(py::object cls, py::object self, py::object embedding);
vp::Coro predict_with_threshold_from_torch_model(py::object self, py::object model, py::object tensor);
vp::Coro predict_with_threshold_from_sklearn_model(py::object self, py::object model, py::object tensor);
// The steps of a thresholded prediction run in the router's frame.
py::object start_threshold(py::handle cls, py::handle self, py::handle embedding, py::object &model);
py::object finish_threshold(py::handle self, py::handle model, py::handle answer);

}  // namespace vorl::router::classifier::mlp
