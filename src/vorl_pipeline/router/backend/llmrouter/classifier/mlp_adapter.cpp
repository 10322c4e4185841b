// LLMRouterMLPAdapter: routing by a trained multi-layer perceptron of the LLMRouter library, a
// PyTorch network or a scikit-learn estimator, loaded lazily once per adapter.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/llmrouter/classifier/classifier_support.hpp"

#include <string>

namespace {
namespace py = pybind11;
using vp::Args;
using vp::Coro;
using namespace vp::classifier;

constexpr const char *kModule = "vorl_pipeline.router.backend.llmrouter.classifier.mlp_adapter";

bool is_pytorch_tag(py::handle model_type) {
    return model_type.equal(py::object(VP_IMPORT(kModule, "MLPModelType").attr("PYTORCH")));
}

bool is_pytorch(py::handle self) { return is_pytorch_tag(self.attr(VP_STR("model_type"))); }

void init(Args &a) {
    require_llmrouter();
    py::handle self = a["self"];
    self.attr(VP_STR("device")) = a["device"];
    self.attr(VP_STR("_hyperparameters")) = a["hyperparameters"];
    self.attr(VP_STR("_model_lock")) = VP_IMPORT("asyncio", "Lock")();
    classifier_base_adapter().attr("__init__")(self, a["model_path"], a["config"], a["encoder"]);
}

py::object build_router(py::object self, py::object model_path, py::object config) {
    py::object shell = model_shell("llmrouter.models.mlprouter.router", "MLPRouter", model_path);
    py::object hparam = config.attr("build_hyperparameter")(self.attr(VP_STR("_hyperparameters")));
    shell.attr(VP_STR("cfg"))[VP_STR("hparam")] = hparam;
    shell.attr(VP_STR("hparam")) = hparam;
    py::object idx_to_model = config.attr(VP_STR("idx_to_model"));
    shell.attr(VP_STR("idx_to_model")) = idx_to_model;
    py::dict model_to_idx;
    for (auto [index, name] : py::reinterpret_borrow<py::dict>(idx_to_model)) {
        model_to_idx[name] = index;
    }
    shell.attr(VP_STR("model_to_idx")) = model_to_idx;
    shell.attr(VP_STR("num_classes")) = config.attr(VP_STR("num_classes"));
    shell.attr(VP_STR("input_dim")) = config.attr(VP_STR("input_dim"));
    self.attr(VP_STR("model")) = py::none();
    self.attr(VP_STR("model_type")) = py::none();
    return shell;
}

// Stores the loader's (model, type tag) pair; a network is put in evaluation mode once, here.
void keep_loaded(py::handle self, py::handle loaded) {
    py::list pair(py::reinterpret_borrow<py::object>(loaded));
    if (py::len(pair) != 2) {
        vp::raise(PyExc_ValueError, "The MLP model loader returned " + std::to_string(py::len(pair)) +
                                        " values; expected the model and its type.");
    }
    py::object model = pair[0];
    py::object model_type = pair[1];
    if (is_pytorch_tag(model_type)) {
        model.attr("eval")();
    }
    self.attr(VP_STR("model")) = model;
    self.attr(VP_STR("model_type")) = model_type;
}

// The load, run holding the model lock: nothing to do when a call it waited for loaded the model.
Coro load_once(py::object self) {
    if (self.attr(VP_STR("model")).is_none()) {
        py::object loading = in_worker(self.attr(VP_STR("router")).attr("_load_mlp_model"), self.attr("device"));
        py::object loaded = co_await loading;
        keep_loaded(self, loaded);
    }
    co_return py::none();
}

Coro load_model(py::object self) {
    if (!self.attr(VP_STR("model")).is_none()) {
        co_return py::none();
    }
    Coro loading = vp::async_with(self.attr(VP_STR("_model_lock")), [&](py::object) { return load_once(self); });
    co_await std::move(loading);
    co_return py::none();
}

// The device of a network's parameters, or None for a network without parameters.
py::object device_of(py::handle network) {
    py::object first = VP_IMPORT("builtins", "next")(network.attr("parameters")(), py::none());
    return first.is_none() ? first : py::object(first.attr("device"));
}

Coro prepare_for_inference(py::object self, py::object embedding) {
    py::object loading = self.attr(VP_STR("_load_model"))();
    co_await loading;
    py::object tensor;
    try {
        tensor = VP_IMPORT("vorl_pipeline.router.backend.llmrouter.utils", "embedding_to_tensor")(embedding);
    } catch (py::error_already_set &e) {
        py::object refused = vp::catch_exception(e);
        if (!vp::isinstance(refused, vorl::errors::value_error())) {
            throw;
        }
        // A vector the encoder made is refused: a provider failure, reported as the other classifiers
        // report a vector their estimator refuses.
        vp::raise_from(py::handle(PyExc_ValueError), vp::safe_str(refused), refused);
    }
    if (is_pytorch(self)) {
        py::object device = device_of(self.attr(VP_STR("model")));
        if (!device.is_none()) {
            tensor = tensor.attr("to")(device);
        }
    }
    co_return tensor;
}

// The route name of a class index, or None when the index has no route.
py::object route_of_index(py::handle self, py::handle index) {
    py::object name = self.attr(VP_STR("router")).attr(VP_STR("idx_to_model")).attr("get")(index);
    return name.is_none() ? name : py::str(name);
}

// One input row of an estimator: the tensor as a one-dimensional array.
py::object estimator_row(py::handle tensor) { return tensor.attr("squeeze")(0).attr("cpu")().attr("numpy")(); }

Coro predict(py::object self, py::object embedding) {
    py::object preparing = self.attr(VP_STR("_prepare_for_inference"))(embedding);
    vp::Local tensor = co_await preparing;
    const bool pytorch = is_pytorch(self);
    py::object predicting = in_worker(self.attr(VP_STR("model")).attr("predict"),
                                      pytorch ? py::object(tensor) : batch_of(estimator_row(tensor)));
    tensor = py::none();
    py::object prediction = co_await predicting;
    if (pytorch) {
        co_return route_of_index(self, py::int_(prediction.attr("item")()));
    }
    co_return first_label(prediction);
}

Coro predict_with_threshold(py::object self, py::object embedding) {
    py::object preparing = self.attr(VP_STR("_prepare_for_inference"))(embedding);
    vp::Local tensor = co_await preparing;
    const char *hook = is_pytorch(self) ? "_predict_with_threshold_from_torch_model"
                                        : "_predict_with_threshold_from_sklearn_model";
    py::object predicting = self.attr(hook)(self.attr(VP_STR("model")), tensor);
    co_return co_await predicting;
}

// The class probabilities of one forward pass, as a flat list (run in a worker thread).
py::object forward_probabilities(py::handle network, py::handle tensor) {
    py::module_ torch = VP_MODULE_OBJ("torch");
    return vp::with(torch.attr("no_grad")(), [&](py::object) {
        py::object logits = network(tensor);
        py::object probabilities =
            VP_IMPORT("torch.nn.functional", "softmax")(logits, py::arg("dim") = -1);
        return py::object(probabilities.attr("reshape")(-1).attr("tolist")());
    });
}

Coro predict_with_threshold_from_torch_model(py::object self, py::object model, py::object tensor) {
    const py::object &forward = VP_CACHED(
        vp::make_function("_forward", "LLMRouterMLPAdapter._forward", kModule, "network, tensor", forward_probabilities));
    py::object running = in_worker(forward, model, tensor);
    py::object probabilities = co_await running;
    BestClass best = best_class(probabilities);
    if (best.score < threshold_of(self)) {
        co_return py::none();
    }
    co_return route_of_index(self, py::int_(best.index));
}

Coro predict_with_threshold_from_sklearn_model(py::object self, py::object model, py::object tensor) {
    Coro choosing = most_probable_label(self, model, estimator_row(tensor), {});
    co_return co_await std::move(choosing);
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.llmrouter.classifier.mlp_adapter", false) {
    module.doc() = "The router backend over a trained MLP routing model of the LLMRouter library.";
    py::list members;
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
        .def_async("_predict", "self, embedding", predict,
                   {.doc = "The route the model predicts for `embedding`, without a threshold."})
        .def_async("_predict_with_threshold", "self, embedding", predict_with_threshold,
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
}
