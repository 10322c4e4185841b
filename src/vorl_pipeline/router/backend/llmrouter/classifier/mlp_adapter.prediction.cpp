// The MLP adapter's prediction: the embedding made the model's input on its device, the forward pass or the
// estimator's probabilities in a worker thread, and the route they name (under the threshold or not).
#include "vorl_pipeline/router/backend/llmrouter/classifier/mlp_adapter.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/llmrouter/classifier/classifier_support.hpp"
#include "vorl_pipeline/router/backend/llmrouter/utils.hpp"

#include <string>

namespace vorl::router::classifier::mlp {

using vp::Coro;

namespace {

// A module's registry `name` (`_parameters`, `_modules`): the entry of its instance dictionary, where
// modules keep them, else what attribute lookup finds, or None.
py::object module_registry(py::handle module, py::handle name) {
    if (PyObject *registry = vp::instance_dict_entry(module, name)) {
        return py::reinterpret_borrow<py::object>(registry);
    }
    return py::getattr(module, name, py::none());
}

// The first of a module's parameters, as `next(module.parameters(), None)` finds it (its own, then its
// submodules' in order), read from the registries behind `parameters()` without building its generators.
py::object first_parameter(py::handle module) {
    py::object own = module_registry(module, VP_STR("_parameters"));
    py::object children = module_registry(module, VP_STR("_modules"));
    if (!PyDict_Check(own.ptr()) || !PyDict_Check(children.ptr())) {
        return VP_IMPORT("builtins", "next")(module.attr("parameters")(), py::none());
    }
    for (auto [name, parameter] : py::reinterpret_borrow<py::dict>(own)) {
        if (!parameter.is_none()) {
            return py::reinterpret_borrow<py::object>(parameter);
        }
    }
    for (auto [name, child] : py::reinterpret_borrow<py::dict>(children)) {
        if (!child.is_none()) {
            py::object found = first_parameter(child);
            if (!found.is_none()) {
                return found;
            }
        }
    }
    return py::none();
}

// Whether a tensor says it is on the CPU (asked without building its device object).
bool is_on_cpu(py::handle tensor) { return vp::truthy(py::getattr(tensor, VP_STR("is_cpu"), py::bool_(false))); }

// `tensor` on the device of the network's parameters (unchanged for a network without parameters).
py::object on_network_device(py::handle network, py::object tensor) {
    py::object parameter = first_parameter(network);
    if (parameter.is_none()) {
        return tensor;
    }
    if (is_on_cpu(parameter) && is_on_cpu(tensor)) {
        return tensor;
    }
    py::object device = parameter.attr(VP_STR("device"));
    py::object current = tensor.attr(VP_STR("device"));
    return current.equal(device) ? tensor : py::object(tensor.attr("to")(device));
}

// The [1, D] input tensor of `embedding` for the loaded `model`: on a network's device.
py::object model_input(py::handle model, bool pytorch, py::handle embedding) {
    py::object tensor;
    try {
        tensor = vorl::router::llmrouter::embedding_to_tensor(py::reinterpret_borrow<py::object>(embedding));
    } catch (py::error_already_set &e) {
        py::object refused = vp::catch_exception(e);
        if (!vp::isinstance(refused, vorl::errors::value_error())) {
            throw;
        }
        // A vector the encoder made is refused: a provider failure, reported as the other classifiers
        // report a vector their estimator refuses.
        vp::raise_from(py::handle(PyExc_ValueError), vp::safe_str(refused), refused);
    }
    return pytorch ? on_network_device(model, std::move(tensor)) : tensor;
}

// The [1, D] input tensor of `embedding` for the adapter's loaded model.
py::object input_tensor(py::handle self, py::handle embedding) {
    const bool pytorch = is_pytorch(self);
    return model_input(pytorch ? py::object(self.attr(VP_STR("model"))) : py::object(), pytorch, embedding);
}

}  // namespace

Coro prepare_for_inference(py::object self, py::object embedding) {
    py::object loading = self.attr(VP_STR("_load_model"))();
    co_await loading;
    co_return input_tensor(self, embedding);
}

namespace {

// A prediction's input: made into `tensor` in place when the model is loaded and neither the
// preparation nor the load is replaced (None comes back), else the `_prepare_for_inference` call to await.
py::object preparation(py::handle cls, py::handle self, py::handle embedding, py::object &tensor) {
    if (self.attr(VP_STR("model")).is_none() || vp::overrides(self, cls, VP_STR("_prepare_for_inference")) ||
        vp::overrides(self, cls, VP_STR("_load_model"))) {
        return self.attr(VP_STR("_prepare_for_inference"))(embedding);
    }
    tensor = input_tensor(self, embedding);
    return py::none();
}

// The route name of a class index, or None when the index has no route.
py::object route_of_index(py::handle self, py::handle index) {
    py::object name = vp::call_method(self.attr(VP_STR("router")).attr(VP_STR("idx_to_model")), VP_STR("get"), index);
    return name.is_none() ? name : py::str(name);
}

// One input row of an estimator: the tensor as a one-dimensional array.
py::object estimator_row(py::handle tensor) { return tensor.attr("squeeze")(0).attr("cpu")().attr("numpy")(); }

}  // namespace

Coro predict(py::object cls, py::object self, py::object embedding) {
    vp::Local tensor;
    if (py::object preparing = preparation(cls, self, embedding, tensor); !preparing.is_none()) {
        tensor = co_await preparing;
    }
    const bool pytorch = is_pytorch(self);
    py::object predicting = in_worker(self.attr(VP_STR("model")).attr(VP_STR("predict")),
                                      pytorch ? py::object(tensor) : batch_of(estimator_row(tensor)));
    tensor = py::none();
    py::object prediction = co_await predicting;
    if (pytorch) {
        co_return route_of_index(self, py::int_(prediction.attr("item")()));
    }
    co_return first_label(prediction);
}

namespace {

// Whether `module` and its submodules are all in evaluation mode, read from their instance dictionaries; false
// when a flag or registry is not there to read.
bool in_evaluation_mode(py::handle module, int depth = 0) {
    if (depth > 64 || vp::instance_dict_entry(module, VP_STR("training")) != Py_False) {
        return false;
    }
    py::object children = module_registry(module, VP_STR("_modules"));
    if (!PyDict_Check(children.ptr())) {
        return false;
    }
    for (auto [name, child] : py::reinterpret_borrow<py::dict>(children)) {
        if (!child.is_none() && !in_evaluation_mode(child, depth + 1)) {
            return false;
        }
    }
    return true;
}

// Puts the network in evaluation mode for this call. Its `eval` is skipped only when it is PyTorch's own and
// every module already says it is in that mode, which is what that `eval` would leave.
void switch_to_evaluation(py::handle network) {
    const py::object &module_type = VP_CACHED(VP_IMPORT("torch.nn", "Module"));
    py::handle network_type = py::handle(reinterpret_cast<PyObject *>(Py_TYPE(network.ptr())));
    const bool own_switch = network_type.attr(VP_STR("eval")).is(module_type.attr(VP_STR("eval"))) &&
                            network_type.attr(VP_STR("train")).is(module_type.attr(VP_STR("train")));
    if (!own_switch || !in_evaluation_mode(network)) {
        vp::call_method(network, VP_STR("eval"));
    }
}

// The class probabilities of one forward pass, as a flat list (run in a worker thread).
py::object forward_probabilities(py::handle network, py::handle tensor) {
    const py::object &last_axis = VP_CACHED(py::int_(-1));
    switch_to_evaluation(network);
    return vp::with(vp::call(VP_IMPORT("torch", "no_grad")), [&](py::object) {
        py::object probabilities = vp::call_method(vp::call(network, tensor), VP_STR("softmax"), last_axis);
        return vp::call_method(vp::call_method(probabilities, VP_STR("reshape"), last_axis), VP_STR("tolist"));
    });
}

// An awaitable of the network's class probabilities for `tensor`, computed in a worker thread.
py::object forward_in_worker(py::handle network, py::handle tensor) {
    const py::object &forward = VP_CACHED(vp::make_function("_forward", "LLMRouterMLPAdapter._forward", kModule,
                                                            "network, tensor", forward_probabilities));
    return in_worker(forward, network, tensor);
}

// The route of the most probable class index, or None below the threshold.
py::object most_probable_route(py::handle self, py::handle probabilities) {
    BestClass best = best_class(probabilities);
    if (best.score < threshold_of(self)) {
        return py::none();
    }
    return route_of_index(self, py::int_(best.index));
}

}  // namespace

// The thresholded prediction around its worker-thread call, for a loaded model whose preparation and
// thresholded-prediction hook are the adapter's own: a network's forward pass then the most probable
// route, or an estimator's class probabilities then the most probable label.
py::object start_threshold(py::handle cls, py::handle self, py::handle embedding, py::object &model) {
    py::object loaded = self.attr(VP_STR("model"));
    if (loaded.is_none() || vp::overrides(self, cls, VP_STR("_prepare_for_inference")) ||
        vp::overrides(self, cls, VP_STR("_load_model"))) {
        return py::object();
    }
    const bool pytorch = is_pytorch(self);
    if (vp::overrides(self, cls,
                      pytorch ? VP_STR("_predict_with_threshold_from_torch_model")
                              : VP_STR("_predict_with_threshold_from_sklearn_model"))) {
        return py::object();
    }
    py::object tensor = model_input(loaded, pytorch, embedding);
    model = std::move(loaded);
    return pytorch ? forward_in_worker(model, tensor) : probabilities_in_worker(model, estimator_row(tensor));
}

py::object finish_threshold(py::handle self, py::handle model, py::handle answer) {
    return is_pytorch(self) ? most_probable_route(self, answer) : most_probable_label(self, model, answer, {});
}

Coro predict_with_threshold(py::object cls, py::object self, py::object embedding) {
    vp::Local model;
    if (py::object predicting = start_threshold(cls, self, embedding, model); predicting) {
        py::object answer = co_await predicting;
        co_return finish_threshold(self, model, answer);
    }
    vp::Local tensor;
    if (py::object preparing = preparation(cls, self, embedding, tensor); !preparing.is_none()) {
        tensor = co_await preparing;
    }
    const bool pytorch = is_pytorch(self);
    py::handle hook = pytorch ? VP_STR("_predict_with_threshold_from_torch_model")
                              : VP_STR("_predict_with_threshold_from_sklearn_model");
    if (pytorch && !vp::overrides(self, cls, hook)) {
        // The network's own thresholded prediction, run here rather than through its method.
        py::object running = forward_in_worker(self.attr(VP_STR("model")), tensor);
        py::object probabilities = co_await running;
        co_return most_probable_route(self, probabilities);
    }
    py::object predicting = self.attr(hook)(self.attr(VP_STR("model")), tensor);
    co_return co_await predicting;
}

Coro predict_with_threshold_from_torch_model(py::object self, py::object model, py::object tensor) {
    py::object running = forward_in_worker(model, tensor);
    py::object probabilities = co_await running;
    co_return most_probable_route(self, probabilities);
}

Coro predict_with_threshold_from_sklearn_model(py::object self, py::object model, py::object tensor) {
    py::object predicting = probabilities_in_worker(model, estimator_row(tensor));
    py::object probabilities = co_await predicting;
    co_return most_probable_label(self, model, probabilities, {});
}

}  // namespace vorl::router::classifier::mlp
