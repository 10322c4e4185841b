// LLMRouterKNNAdapter: routing by a trained k-nearest-neighbours model of the LLMRouter library.
#include "native/bridge.hpp"
#include "vorl_pipeline/router/backend/llmrouter/classifier/classifier_support.hpp"

namespace {
namespace py = pybind11;
using vp::Coro;
using namespace vorl::router::classifier;

// Routes by the class probabilities of an estimator that is loaded during construction, when the
// base `__init__` calls `build_router`. With a threshold above 0.0, `start_threshold` asks for
// `predict_proba` in a worker thread and `finish_threshold` turns the result into a label or None.
// The `_predict_with_threshold` method and the base adapter's `route` share this pair of steps;
// `route` reaches it through the registration that ends the module body.
constexpr const char *kModule = "vorl_pipeline.router.backend.llmrouter.classifier.knn_adapter";

py::object build_router(py::object self, py::object model_path, py::object config) {
    // The field name `knn_model` must match the one given to `estimator_property` below, since
    // `_model` reads the estimator from there.
    return estimator_shell("llmrouter.models.knnrouter.router", "KNNRouter", "knn_model", model_path, config);
}

// The thresholded prediction around its worker-thread call: the estimator's class probabilities, then
// the most probable label.
py::object start_threshold(py::handle cls, py::handle self, py::handle embedding, py::object &model) {
    // Kept as the state because the finishing step looks the label up in the estimator's
    // `classes_`.
    model = self.attr(VP_STR("_model"));
    return probabilities_in_worker(model, embedding);
}

py::object finish_threshold(py::handle self, py::handle model, py::handle probabilities) {
    // A score of 0.4 against a threshold of 0.5 logs "KNN score 0.400 below threshold 0.500,
    // returning None".
    return most_probable_label(self, model, probabilities, {"KNN score ", ", returning None"});
}

Coro predict_with_threshold(py::object self, py::object embedding) {
    vp::Local model;
    // A null class is enough here, as `start_threshold` does not read `cls`.
    py::object predicting = start_threshold(py::handle(), self, embedding, model);
    py::object probabilities = co_await predicting;
    co_return finish_threshold(self, model, probabilities);
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.llmrouter.classifier.knn_adapter", false) {
    module.doc() = "The router backend over a trained k-nearest-neighbours routing model of the LLMRouter library.";
    vp::ClassBuilder adapter(module, "LLMRouterKNNAdapter", py::make_tuple(classifier_base_adapter()));
    adapter
        .doc("Routes by a trained scikit-learn KNeighborsClassifier whose class labels are route names.\n\n"
             "The model file (read once, at construction, by the LLMRouter library's model loader) is a pickled "
             "estimator, and loading a pickle runs code: use only model files from a trusted source. With "
             "`config.threshold` above 0.0, a prediction whose share of agreeing neighbours is below the "
             "threshold gives no route.")
        .def("__init__", "self, model_path, config, encoder=None", init_adapter)
        .def("_build_router", "self, model_path, config", build_router,
             {.doc = "The library's KNN router over the estimator loaded from `model_path`, built without its "
                     "training-data constructor."})
        .attr("_model", estimator_property("LLMRouterKNNAdapter", kModule, "knn_model", "The trained KNeighborsClassifier."))
        .def_async("_predict_with_threshold", "self, embedding", predict_with_threshold,
                   {.doc = "The most probable route for `embedding`, or None when its probability is below "
                           "`config.threshold`."});
    adapter.build();
    // The class is read back from the module, so `build()` has to come first. Without the
    // registration `route` would await the `_predict_with_threshold` method and reach the same
    // result.
    register_threshold_steps(module.attr("LLMRouterKNNAdapter"), {start_threshold, finish_threshold});
}
