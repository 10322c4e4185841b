// LLMRouterSVMAdapter: routing by a trained support-vector-machine model of the LLMRouter library.
#include "native/bridge.hpp"
#include "vorl_pipeline/router/backend/llmrouter/classifier/classifier_support.hpp"

namespace {
namespace py = pybind11;
using vp::Coro;
using namespace vorl::router::classifier;

// Routes an embedding through a fitted estimator kept in `_model`, whose class labels are the
// route names. A prediction runs in two steps around one worker-thread call: `start_threshold`
// picks the call and hands out the estimator it used, and `finish_threshold` turns the answer into
// a route. `predict_with_threshold` chains the two with an await between them, and the same pair
// is registered for the class at the end of the module. Both steps ask `gives_probabilities` of
// the same estimator, since that decides how the answer must be read.
constexpr const char *kModule = "vorl_pipeline.router.backend.llmrouter.classifier.svm_adapter";

py::object build_router(py::object self, py::object model_path, py::object config) {
    // The attribute name `svm_model` is repeated in the `_model` property registered below; change
    // the two together.
    return estimator_shell("llmrouter.models.svmrouter.router", "SVMRouter", "svm_model", model_path, config);
}

bool gives_probabilities(py::handle estimator) {
    // This call reports a missing attribute as 0 and any other failure as -1, so an error raised
    // while looking up `predict_proba` is rethrown instead of passing for an estimator without
    // probabilities.
    int found = PyObject_HasAttrWithError(estimator.ptr(), VP_STR("predict_proba").ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

// The thresholded prediction around its worker-thread call: the class probabilities of an estimator
// that gives them, then the most probable label; the plain prediction of one that does not.
py::object start_threshold(py::handle cls, py::handle self, py::handle embedding, py::object &estimator) {
    // Set before either return, so the caller can pass `finish_threshold` the very estimator that
    // produced the answer.
    estimator = self.attr(VP_STR("_model"));
    if (gives_probabilities(estimator)) {
        return probabilities_in_worker(estimator, embedding);
    }
    self.attr(VP_STR("_logger")).attr("debug")("SVM model does not support predict_proba; skipping threshold check.");
    return in_worker(estimator.attr(VP_STR("predict")), batch_of(embedding));
}

py::object finish_threshold(py::handle self, py::handle estimator, py::handle answer) {
    // The answer holds class probabilities on this branch and predicted labels on the other, so
    // this test must match the one in `start_threshold`.
    if (gives_probabilities(estimator)) {
        return most_probable_label(self, estimator, answer, {"SVM score ", ", returning None."});
    }
    return first_label(py::reinterpret_borrow<py::object>(answer));
}

Coro predict_with_threshold(py::object self, py::object embedding) {
    vp::Local estimator;
    // The class handle is left empty because `start_threshold` here does not read it.
    py::object predicting = start_threshold(py::handle(), self, embedding, estimator);
    py::object answer = co_await predicting;
    co_return finish_threshold(self, estimator, answer);
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.llmrouter.classifier.svm_adapter", false) {
    module.doc() = "The router backend over a trained support-vector-machine routing model of the LLMRouter library.";
    vp::ClassBuilder adapter(module, "LLMRouterSVMAdapter", py::make_tuple(classifier_base_adapter()));
    adapter
        .doc("Routes by a trained scikit-learn SVC (or a calibrated SVC) whose class labels are route names.\n\n"
             "The model file (read once, at construction, by the LLMRouter library's model loader) is a pickled "
             "estimator, and loading a pickle runs code: use only model files from a trusted source. With "
             "`config.threshold` above 0.0, a model trained with probability estimates gives no route when its "
             "best class probability is below the threshold; a model without them ignores the threshold.")
        .def("__init__", "self, model_path, config, encoder=None", init_adapter)
        .def("_build_router", "self, model_path, config", build_router,
             {.doc = "The library's SVM router over the estimator loaded from `model_path`, built without its "
                     "training-data constructor."})
        .attr("_model", estimator_property("LLMRouterSVMAdapter", kModule, "svm_model", "The trained SVC."))
        .def_async("_predict_with_threshold", "self, embedding", predict_with_threshold,
                   {.doc = "The most probable route for `embedding`, or None when its probability is below "
                           "`config.threshold`; the predicted route of a model without probability estimates."});
    adapter.build();
    // The class is fetched from the module by name, so this has to follow `build()`.
    register_threshold_steps(module.attr("LLMRouterSVMAdapter"), {start_threshold, finish_threshold});
}
