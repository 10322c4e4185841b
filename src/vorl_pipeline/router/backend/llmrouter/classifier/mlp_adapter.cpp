// LLMRouterMLPAdapter: routing by a trained multi-layer perceptron of the LLMRouter library, a
// PyTorch network or a scikit-learn estimator, loaded lazily once per adapter.
#include "vorl_pipeline/router/backend/llmrouter/classifier/mlp_adapter.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/llmrouter/classifier/classifier_support.hpp"
#include "vorl_pipeline/router/backend/llmrouter/utils.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

#include <string>

namespace vorl::router::classifier::mlp {

// Routes by an MLP whose loading is put off until `load_model` first runs. Construction builds a
// library shell that carries the configuration and leaves `model` and `model_type` as None;
// `load_model` then fills both from the library's loader while holding the adapter's lock. From
// then on the type tag tells a PyTorch network from an estimator, and a tag counts as PyTorch when
// it is the enum member or equal to it. The module body binds these functions and the prediction
// coroutines to the class, and registers the threshold steps for `route`.
bool is_pytorch_tag(py::handle model_type) {
    const py::object &pytorch = VP_CACHED(VP_IMPORT(kModule, "MLPModelType").attr("PYTORCH"));
    return model_type.is(pytorch) || model_type.equal(pytorch);
}

bool is_pytorch(py::handle self) { return is_pytorch_tag(self.attr(VP_STR("model_type"))); }

}  // namespace vorl::router::classifier::mlp

namespace {
namespace py = pybind11;
using vp::Args;
using vp::Coro;
using namespace vorl::router::classifier;
using namespace vorl::router::classifier::mlp;  // the members its part defines

void init(Args &a) {
    vorl::extras::require("llmrouter", "llmrouter");
    py::handle self = a["self"];
    self.attr(VP_STR("device")) = a["device"];
    self.attr(VP_STR("_hyperparameters")) = a["hyperparameters"];
    // One lock per adapter, so different adapters can load their models at the same time.
    self.attr(VP_STR("_model_lock")) = VP_IMPORT("asyncio", "Lock")();
    // Has to come after the fields above: the base `__init__` calls `_build_router`, which reads
    // `_hyperparameters`. It also raises FileNotFoundError when the path is not a file.
    classifier_base_adapter().attr("__init__")(self, a["model_path"], a["config"], a["encoder"]);
}

py::object build_router(py::object self, py::object model_path, py::object config) {
    // Reads no model file, in contrast to `estimator_shell`; the path is just stored on the shell
    // for the later load.
    py::object shell = model_shell("llmrouter.models.mlprouter.router", "MLPRouter", model_path);
    py::object hparam = config.attr("build_hyperparameter")(self.attr(VP_STR("_hyperparameters")));
    // The configuration entry and the attribute below refer to the same object, so a change made
    // through one shows in the other.
    shell.attr(VP_STR("cfg"))[VP_STR("hparam")] = hparam;
    shell.attr(VP_STR("hparam")) = hparam;
    py::object idx_to_model = config.attr(VP_STR("idx_to_model"));
    shell.attr(VP_STR("idx_to_model")) = idx_to_model;
    py::dict model_to_idx;
    // Inverts the mapping: {0: "a", 1: "b"} becomes {"a": 0, "b": 1}. If two indices share a name,
    // the later one wins. `idx_to_model` must be a real dict, because it is reinterpreted here
    // without a conversion.
    for (auto [index, name] : py::reinterpret_borrow<py::dict>(idx_to_model)) {
        model_to_idx[name] = index;
    }
    shell.attr(VP_STR("model_to_idx")) = model_to_idx;
    shell.attr(VP_STR("num_classes")) = config.attr(VP_STR("num_classes"));
    shell.attr(VP_STR("input_dim")) = config.attr(VP_STR("input_dim"));
    // None in `model` is the mark of "not loaded yet" that `load_model` and `load_once` test.
    self.attr(VP_STR("model")) = py::none();
    self.attr(VP_STR("model_type")) = py::none();
    return shell;
}

// Stores the loader's (model, type tag) pair; a network is put in evaluation mode here, and again by each
// thresholded forward pass.
void keep_loaded(py::handle self, py::handle loaded) {
    // Copying into a list lets the loader return a tuple or another iterable, and makes the length
    // check below possible.
    py::list pair(py::reinterpret_borrow<py::object>(loaded));
    if (py::len(pair) != 2) {
        vp::raise(PyExc_ValueError, "The MLP model loader returned " + std::to_string(py::len(pair)) +
                                        " values; expected the model and its type.");
    }
    py::object model = pair[0];
    py::object model_type = pair[1];
    if (is_pytorch_tag(model_type)) {
        // Evaluation mode turns off training behaviour such as dropout. It is set before the model
        // is stored, so an error here leaves `model` as None and the next call loads again.
        model.attr("eval")();
    }
    // No await separates the two assignments, so another task on the event loop cannot find the
    // model without its type.
    self.attr(VP_STR("model")) = model;
    self.attr(VP_STR("model_type")) = model_type;
}

// The load, run holding the model lock: nothing to do when a call it waited for loaded the model.
Coro load_once(py::object self) {
    if (self.attr(VP_STR("model")).is_none()) {
        // The loader blocks, so it runs in a worker thread and the event loop stays free. The
        // result is stored after the await, still under the lock; if the loader raises, `model`
        // stays None and a later call tries again.
        py::object loading = in_worker(self.attr(VP_STR("router")).attr("_load_mlp_model"), self.attr("device"));
        py::object loaded = co_await loading;
        keep_loaded(self, loaded);
    }
    co_return py::none();
}

Coro load_model(py::object self) {
    // Tested without the lock, so that calls made after the load do not queue for it. Two early
    // calls may both get past this line; the second then finds the model in `load_once`.
    if (!self.attr(VP_STR("model")).is_none()) {
        co_return py::none();
    }
    // The lambda holds `self` by reference, which works because `loading` is awaited in this same
    // frame, where the parameter lives.
    Coro loading = vp::async_with(self.attr(VP_STR("_model_lock")), [&](py::object) { return load_once(self); });
    co_await std::move(loading);
    co_return py::none();
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.llmrouter.classifier.mlp_adapter", false) {
    module.doc() = "The router backend over a trained MLP routing model of the LLMRouter library.";
    py::list members;
    // Each pair is a member name and its value. `is_pytorch_tag` looks up `PYTORCH` by name, so
    // renaming the member means changing it there too.
    members.append(py::make_tuple("PYTORCH", "pytorch"));
    members.append(py::make_tuple("SKLEARN", "sklearn"));
    vp::make_str_enum(module, "MLPModelType", members).attr("__doc__") = "Model type for LLMRouter MLP Classifier.";

    vp::ClassBuilder adapter(module, "LLMRouterMLPAdapter", py::make_tuple(classifier_base_adapter()));
    adapter
        .doc("Routes by a trained MLP routing model: a PyTorch network (class index to route through "
             "`config.idx_to_model`) or a scikit-learn estimator (class labels are route names).\n\n"
             "The model is loaded on first use, once, by the LLMRouter library's loader on `device`. A network "
             "file holds a state dict and is loaded with PyTorch's weights-only loader; an estimator file is a "
             "pickle, and loading a pickle runs code: use only model files from a trusted source. "
             "`hyperparameters` override the network's stored hyperparameters (not `hidden_layer_sizes` or "
             "`activation`). With `config.threshold` above 0.0, a prediction whose class probability is below "
             "the threshold gives no route.")
        .annotate("device", "str")
        .annotate("model", "Any")
        .annotate("model_type", "str | None")
        .def("__init__", "self, model_path, config, encoder=None, device='cpu', hyperparameters=None", init)
        .def("_build_router", "self, model_path, config", build_router,
             {.doc = "The library's MLP router shell for the model at `model_path`, built without its "
                     "training-data constructor; the model itself is loaded on first use."})
        .def_async("_load_model", "self", load_model,
                   {.doc = "Load the model once (concurrent first calls wait for the one load)."})
        .def_async("_predict", "self, embedding", vp::Captures{vp::defining_class()}, predict,
                   {.doc = "The route the model predicts for `embedding`, without a threshold."})
        .def_async("_predict_with_threshold", "self, embedding", vp::Captures{vp::defining_class()}, predict_with_threshold,
                   {.doc = "The most probable route for `embedding`, or None when its probability is below "
                           "`config.threshold`."})
        .def_async("_prepare_for_inference", "self, embedding", prepare_for_inference,
                   {.doc = "Load the model, then `embedding` as a [1, D] float32 tensor on the model's device."})
        .def_async("_predict_with_threshold_from_torch_model", "self, model, tensor",
                   predict_with_threshold_from_torch_model,
                   {.doc = "Thresholded prediction of a PyTorch network: softmax over its logits."})
        .def_async("_predict_with_threshold_from_sklearn_model", "self, model, tensor",
                   predict_with_threshold_from_sklearn_model,
                   {.doc = "Thresholded prediction of an estimator: its `predict_proba`."});
    adapter.build();
    // Lets the base `route` run the thresholded prediction in its own frame. When
    // `start_threshold` answers a null object, `route` falls back to calling the
    // `_predict_with_threshold` method.
    register_threshold_steps(module.attr("LLMRouterMLPAdapter"), {start_threshold, finish_threshold});
}
