// Shared steps of the classifier adapters: worker-thread calls, estimator shells of the routing-model
// library, and the choice of a class label from predictions or class probabilities (those not defined here
// are in llmrouter_adapter.support.cpp).
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

#include <cstdio>
#include <string>
#include <utility>

namespace vorl::router::classifier {
namespace py = pybind11;

inline const py::object &classifier_base_adapter() {
    return VP_IMPORT("vorl_pipeline.router.backend.llmrouter.classifier.llmrouter_adapter", "LLMRouterBaseAdapter");
}

// `asyncify` of a function that calls its first argument with the others, made once: asyncifying each
// call's own function would copy that function's metadata into a new wrapper on every call.
const py::object &threaded_call();

// An awaitable that runs `func(args...)` in a worker thread, by vectorcall. The arguments become handles
// here, so that the value an attribute accessor reads lives until the call is made.
template <typename... A>
py::object in_worker(py::handle func, const A &...args) {
    return vp::call(threaded_call(), func, py::handle(args)...);
}

// A batch of one input.
inline py::list batch_of(py::handle input) {
    py::list batch;
    batch.append(input);
    return batch;
}

// A tensor or array as (nested) lists, so that sizes and items read the same for every result type.
inline py::object as_lists(py::object value) {
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        return value;
    }
    return py::hasattr(value, VP_STR("tolist")) ? value.attr(VP_STR("tolist"))() : value;
}

// The first label of `predictions` as text, or None when there is none.
inline py::object first_label(py::object predictions) {
    py::object labels = as_lists(std::move(predictions));
    if (py::len(labels) == 0) {
        return py::none();
    }
    return py::str(labels[py::int_(0)]);
}

// `__init__` of the adapters: the library required, then the base adapter set up (which builds the
// library's router through `_build_router`).
inline void init_adapter(py::object self, py::object model_path, py::object config, py::object encoder) {
    vorl::extras::require("llmrouter", "llmrouter");
    classifier_base_adapter().attr("__init__")(self, model_path, config, encoder);
}

// The library's router `class_name` for a trained model, allocated without its training-data
// constructor: given the configuration entry of the model path and the path.
py::object model_shell(const char *module, const char *class_name, py::handle model_path);

// The library's router over a trained estimator, with the class count and the estimator, loaded now
// and kept under `model_field`.
py::object estimator_shell(const char *module, const char *class_name, const char *model_field, py::handle model_path,
                           py::handle config);

// The `_model` member of an estimator adapter: a cached property of the estimator that
// `estimator_shell` keeps under `model_field`.
py::object estimator_property(const char *class_name, const char *module, const char *model_field, const char *doc);

struct BestClass {
    double score;
    py::ssize_t index;
};

// The largest probability of a flat list and its position (the first of equal maxima).
BestClass best_class(py::handle probabilities);

inline double threshold_of(py::handle self) {
    return py::float_(self.attr(VP_STR("config")).attr(VP_STR("threshold"))).cast<double>();
}

inline std::string fixed3(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// An awaitable of the estimator's class probabilities for one input, computed in a worker thread.
inline py::object probabilities_in_worker(py::handle model, py::handle features) {
    return in_worker(model.attr(VP_STR("predict_proba")), batch_of(features));
}

// The estimator's most probable class label for the `predict_proba` result of one input, as text, or
// None when its probability is below the configured threshold. `miss_line` (prefix, suffix), when not
// empty, frames the debug line logged for a miss: prefix + score + " below threshold " + threshold + suffix.
py::object most_probable_label(py::handle self, py::handle model, py::handle probabilities,
                               std::pair<const char *, const char *> miss_line);

// A native adapter class's `_predict_with_threshold` split around its one worker-thread call, so that
// `route` runs it in its own frame. `start` answers the awaitable of that call, setting `state` to
// what `finish` needs, or a null object when the hook cannot run that way (a step it relies on is
// replaced, or the model is not loaded yet); `finish` makes the route of the call's result.
struct ThresholdSteps {
    py::object (*start)(py::handle cls, py::handle self, py::handle embedding, py::object &state);
    py::object (*finish)(py::handle self, py::handle state, py::handle result);
};

// Registers the steps of `cls`'s own `_predict_with_threshold` (called once the class is built).
void register_threshold_steps(py::handle cls, ThresholdSteps steps);

// The registered steps of the `_predict_with_threshold` that `self` finds, and the class that registered
// them; {nullptr, nullptr} when it finds another one (a subclass's or an instance's own).
std::pair<const ThresholdSteps *, PyObject *> threshold_steps_of(py::handle self);

}  // namespace vorl::router::classifier
