// The classifier adapters' shared steps declared in classifier_support.hpp: the worker-thread call, the
// routing-model library's shells, the choice of the most probable class and the registered threshold steps.
#include "vorl_pipeline/router/backend/llmrouter/classifier/classifier_support.hpp"

#include "native/bridge.hpp"

#include <string>
#include <utility>

namespace vorl::router::classifier {

namespace {

// Holds the steps that the adapters share. An adapter gets its router from `model_shell`, or from
// `estimator_shell` when the estimator is to be loaded at once, and reads that estimator through
// the property made by `estimator_property`. For a prediction, `most_probable_label` takes the row
// of the one input, lets `best_class` pick from it and applies the threshold. The registry is a
// single static: `register_threshold_steps` fills it as adapter modules load, and
// `threshold_steps_of` searches it during routing.
vp::NativeBodies<ThresholdSteps> &registered_thresholds() {
    static vp::NativeBodies<ThresholdSteps> registered;
    return registered;
}

}  // namespace

const py::object &threaded_call() {
    return VP_CACHED(VP_IMPORT("vorl_core.concurrency", "asyncify")(
        vp::make_function("_call", "_call", "vorl_pipeline.router.backend.llmrouter.classifier", "func, *args",
                          [](py::handle func, py::tuple args) { return vp::call_unpacked(func, args); })));
}

py::object model_shell(const char *module, const char *class_name, py::handle model_path) {
    py::object shell_class = vp::Module::import(module).attr(class_name);
    // `__init__` does not run, so whatever else the library's methods read from the instance has
    // to be set by the calling adapter.
    py::object shell = shell_class.attr("__new__")(shell_class);
    py::dict model_entry;
    model_entry[VP_STR("load_model_path")] = model_path;
    py::dict cfg;
    cfg[VP_STR("model_path")] = model_entry;
    shell.attr(VP_STR("cfg")) = cfg;
    shell.attr(VP_STR("load_model_path")) = model_path;
    return shell;
}

py::object estimator_shell(const char *module, const char *class_name, const char *model_field, py::handle model_path,
                           py::handle config) {
    py::object shell = model_shell(module, class_name, model_path);
    shell.attr(VP_STR("num_classes")) = config.attr(VP_STR("num_classes"));
    // Loads on the calling thread, so constructing the adapter waits until the file is read.
    shell.attr(model_field) = vp::Module::import("llmrouter.utils").attr("load_model")(model_path);
    return shell;
}

py::object estimator_property(const char *class_name, const char *module, const char *model_field, const char *doc) {
    // The cached property keeps its first value on the adapter, so replacing the router's field
    // afterwards does not change `_model`.
    return VP_IMPORT("functools", "cached_property")(vp::make_function(
        "_model", std::string(class_name) + "._model", module, "self",
        [model_field](py::object self) { return py::object(self.attr(VP_STR("router")).attr(model_field)); },
        {.doc = doc}));
}

BestClass best_class(py::handle probabilities) {
    py::ssize_t count = py::len(probabilities);
    if (count == 0) {
        vp::raise(PyExc_ValueError, "The model returned no class probabilities.");
    }
    BestClass best{-1.0, -1};
    const bool is_list = PyList_Check(probabilities.ptr());
    for (py::ssize_t i = 0; i < count; ++i) {
        // A borrowed reference, with nothing to release. Floats in a list are read directly; other
        // items, such as ints, are converted through `py::float_`.
        PyObject *item = is_list ? PyList_GET_ITEM(probabilities.ptr(), i) : nullptr;
        double score = item && PyFloat_Check(item) ? PyFloat_AS_DOUBLE(item)
                                                   : py::float_(probabilities[py::int_(i)]).cast<double>();
        // The index -1 means nothing is chosen yet, so the first item is taken whatever its score.
        // The strict comparison then keeps the earlier of equals: [0.2, 0.4, 0.4] gives index 1.
        if (best.index < 0 || score > best.score) {
            best = {score, i};
        }
    }
    return best;
}

py::object most_probable_label(py::handle self, py::handle model, py::handle probabilities,
                               std::pair<const char *, const char *> miss_line) {
    // Row 0 belongs to the single input of the batch: [[0.1, 0.7, 0.2]] gives score 0.7 at index
    // 1.
    BestClass best = best_class(as_lists(py::object(probabilities[py::int_(0)])));
    const double threshold = threshold_of(self);
    // A score equal to the threshold still gives a label. A null prefix in `miss_line` turns the
    // log line off.
    if (best.score < threshold) {
        if (miss_line.first) {
            self.attr(VP_STR("_logger"))
                .attr("debug")(miss_line.first + fixed3(best.score) + " below threshold " + fixed3(threshold) +
                               miss_line.second);
        }
        return py::none();
    }
    // Scikit-learn orders the `predict_proba` columns as `classes_`, so the column's index finds
    // its label.
    return py::str(model.attr(VP_STR("classes_"))[py::int_(best.index)]);
}

void register_threshold_steps(py::handle cls, ThresholdSteps steps) {
    registered_thresholds().add(cls, VP_STR("_predict_with_threshold"), steps);
}

std::pair<const ThresholdSteps *, PyObject *> threshold_steps_of(py::handle self) {
    const auto *entry = registered_thresholds().find(self);
    return entry ? std::pair<const ThresholdSteps *, PyObject *>{&entry->body, entry->cls}
                 : std::pair<const ThresholdSteps *, PyObject *>{nullptr, nullptr};
}

}  // namespace vorl::router::classifier
