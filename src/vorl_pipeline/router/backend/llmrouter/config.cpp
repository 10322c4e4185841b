// Configuration records of the trained routing models: class count, confidence threshold and, for
// the MLP, its input width, class table and network shape.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"

#include <string>

namespace {
namespace py = pybind11;

// Builds three pydantic record classes while the module initialises, each with a required class
// count and a threshold limited to 0.0 through 1.0. The MLP record adds the network's shape and a
// method that merges its hyperparameters in layers, later layers winning. The keys that callers
// may not override are kept as a module attribute, which the merge reads back by name, so the
// attribute and that lookup must keep the same name.
constexpr const char *kModule = "vorl_pipeline.router.backend.llmrouter.config";

py::object builtin(const char *name) { return vp::Module::import("builtins").attr(name); }

const py::object &reserved_hyperparameter_keys() {
    return VP_IMPORT(kModule, "RESERVED_HYPERPARAMETER_KEYS");
}

// The threshold field shared by every record: a probability, 0.0 disabling it.
py::object threshold_field() {
    // These entries become keyword arguments of pydantic's `Field`. Both bounds are inclusive: 0.0
    // and 1.0 are accepted, while 1.2 fails validation when a record is created.
    py::dict bounds;
    bounds["default"] = 0.0;
    bounds["ge"] = 0.0;
    bounds["le"] = 1.0;
    bounds["description"] = "Confidence threshold in [0.0, 1.0]; 0.0 disables it.";
    return VP_IMPORT("pydantic", "Field")(**bounds);
}

std::string set_text(py::handle keys) {
    // Converting to a plain set makes a list and a frozenset print alike, as `{'activation'}`. The
    // order of several keys in the text is not fixed.
    return py::str(py::set(py::reinterpret_borrow<py::object>(keys))).cast<std::string>();
}

// Merges three layers into a new dict. With sizes [64], activation "relu", stored hyperparameters
// {"hidden_layer_sizes": [128], "alpha": 0.1} and overrides {"alpha": 0.01}, the result has sizes
// [128], "relu" and alpha 0.01. The copy is shallow: a list value is the record's own object, so
// editing it in place in the result changes the record too.
py::object build_hyperparameter(py::object self, py::object overrides) {
    py::dict merged;
    merged[VP_STR("hidden_layer_sizes")] = self.attr(VP_STR("hidden_layer_sizes"));
    merged[VP_STR("activation")] = self.attr(VP_STR("activation"));
    // Applied after the two fields and without the reserved-key check, so stored values win over
    // the fields of the same name.
    merged.attr("update")(self.attr(VP_STR("hyperparameters")));
    // None and an empty mapping both end here.
    if (!vp::truthy(overrides)) {
        return merged;
    }
    // Gathers every reserved key before raising, so one error names them all.
    py::list offending;
    for (py::handle key : overrides) {
        if (reserved_hyperparameter_keys().contains(key)) {
            offending.append(key);
        }
    }
    if (py::len(offending)) {
        vp::raise(vorl::errors::value_error(),
                  "Cannot override reserved hyperparameter keys: " + set_text(offending) +
                      ". Reserved keys are: " + set_text(reserved_hyperparameter_keys()));
    }
    merged.attr("update")(overrides);
    return merged;
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.llmrouter.config", false) {
    module.doc() = "Configuration records of the trained KNN, SVM and MLP routing models.";
    py::object base_model = VP_IMPORT("pydantic", "BaseModel");
    py::object float_type = builtin("float");
    py::object str_type = builtin("str");
    py::object int_type = builtin("int");

    py::list reserved;
    reserved.append("hidden_layer_sizes");
    reserved.append("activation");
    // `PyFrozenSet_New` returns a new reference, which `reinterpret_steal` takes over without
    // adding another.
    module.attr("RESERVED_HYPERPARAMETER_KEYS") = py::reinterpret_steal<py::object>(PyFrozenSet_New(reserved.ptr()));

    vp::ClassBuilder svm(module, "SVMConfig", py::make_tuple(base_model));
    svm.doc("Inference metadata of a trained SVM routing model.\n\n"
            "`num_classes` is the number of routes the model was trained on. `threshold` is the lowest class "
            "probability that still yields a route; it applies only to a model trained with probability "
            "estimates, and 0.0 disables it.");
    // `num_classes` has an annotation but no value, which makes it required in pydantic;
    // `threshold` gets its default from the field.
    svm.annotate("num_classes", int_type).annotate("threshold", float_type).attr("threshold", threshold_field());
    svm.build();

    vp::ClassBuilder knn(module, "KNNConfig", py::make_tuple(base_model));
    knn.doc("Inference metadata of a trained k-nearest-neighbours routing model.\n\n"
            "`num_classes` is the number of routes the model was trained on. `threshold` is the lowest share of "
            "neighbours that still yields a route; 0.0 disables it.");
    knn.annotate("num_classes", int_type).annotate("threshold", float_type).attr("threshold", threshold_field());
    knn.build();

    // Pydantic rejects a class attribute that has no annotation unless its type is ignored.
    // `build_hyperparameter` is a native function rather than a plain Python one, so without this
    // entry creating `MLPConfig` would fail.
    py::dict ignore_native_methods;
    ignore_native_methods["ignored_types"] =
        py::make_tuple(py::handle(reinterpret_cast<PyObject *>(vp::function_type())));
    py::dict empty_mapping;
    // A factory gives each record its own empty dict.
    empty_mapping["default_factory"] = builtin("dict");
    py::object dict_type = builtin("dict");
    vp::ClassBuilder mlp(module, "MLPConfig", py::make_tuple(base_model));
    mlp.doc("Inference metadata and network shape of a trained MLP routing model.\n\n"
            "`idx_to_model` maps each class index the network predicts to its route name. "
            "`hidden_layer_sizes`, `activation` and `hyperparameters` describe the network the model file was "
            "trained with; `threshold` is the lowest class probability that still yields a route, 0.0 "
            "disabling it.")
        .attr("model_config", VP_IMPORT("pydantic", "ConfigDict")(**ignore_native_methods));
    // The fields without a value (`num_classes`, `input_dim`, `idx_to_model`,
    // `hidden_layer_sizes`) are required. Integer keys in `idx_to_model` matter because the MLP
    // adapter looks routes up by an integer index; pydantic's default mode turns a key such as
    // "0", as read from JSON, into 0.
    mlp.annotate("num_classes", int_type)
        .annotate("input_dim", int_type)
        .annotate("idx_to_model", dict_type[py::make_tuple(int_type, str_type)])
        .annotate("hidden_layer_sizes", builtin("list")[int_type])
        .annotate("activation", str_type)
        .attr("activation", py::str("relu"))
        .annotate("hyperparameters", dict_type[py::make_tuple(str_type, VP_IMPORT("typing", "Any"))])
        .attr("hyperparameters", VP_IMPORT("pydantic", "Field")(**empty_mapping))
        .annotate("threshold", float_type)
        .attr("threshold", threshold_field())
        .def("build_hyperparameter", "self, overrides=None", build_hyperparameter,
             {.doc = "The network's hyperparameters: `hidden_layer_sizes` and `activation`, then the stored "
                     "`hyperparameters` (which may replace them), then `overrides`. Overrides may not name the "
                     "reserved keys `hidden_layer_sizes` and `activation` (PipelineValueError). The record is "
                     "left unchanged."});
    mlp.build();
}
