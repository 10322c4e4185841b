// Records shared across the package: input-map literals and groups, cache settings and the
// validated input of a pipeline invoked as a tool.
#include "native/bridge.hpp"

namespace {
namespace py = pybind11;

// Allows None but sets no default. To pydantic such a field is still required, so the models below
// give the default separately.
py::object optional(py::handle type) { return vp::type_union({type, py::none()}); }

// An empty handle means no default, which makes the field required; py::none() is a real object
// and makes None the default. That is why the test below looks at the handle and not at the value.
py::object field(py::handle default_value, const char *description) {
    py::dict kwargs;
    kwargs["description"] = description;
    if (default_value) {
        kwargs["default"] = default_value;
    }
    return VP_IMPORT("pydantic", "Field")(**kwargs);
}

}  // namespace

VP_MODULE("vorl_pipeline.types", false) {
    module.doc() = "Value, group, cache and invocation records of the pipeline.";
    py::object any = VP_IMPORT("typing", "Any");
    py::object base_model = VP_IMPORT("pydantic", "BaseModel");
    py::object config_dict = VP_IMPORT("pydantic", "ConfigDict");
    py::object type_error = vp::Module::import("vorl_pipeline.exceptions").attr("PipelineTypeError");
    module.attr("dataclass") = VP_IMPORT("dataclasses", "dataclass");
    module.attr("TYPE_CHECKING") = VP_IMPORT("typing", "TYPE_CHECKING");
    module.attr("Any") = any;
    module.attr("Callable") = VP_IMPORT("typing", "Callable");
    module.attr("BaseModel") = base_model;
    module.attr("ConfigDict") = config_dict;
    module.attr("Field") = VP_IMPORT("pydantic", "Field");
    module.attr("PipelineTypeError") = type_error;
    // At run time this name is plain Any; the `store` field below takes its type from
    // vorl_datastore instead.
    module.attr("Cache") = any;

    // A borrowed handle is enough, since the built-in type lives as long as the interpreter.
    py::handle str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
    py::object str_dict = dict_type[py::make_tuple(str_type, any)];

    py::list val_fields;
    val_fields.append(py::make_tuple("value", any));
    py::dict val_namespace;
    val_namespace["__doc__"] = "A literal input value: passed to the step as it is, instead of a state lookup.";
    // Built before Group, whose field type and check both need the class.
    py::object val = vp::make_frozen_dataclass(module, "Val", val_fields, val_namespace);

    py::list group_fields;
    group_fields.append(py::make_tuple("value", vp::type_union({str_type, val})));
    py::dict group_namespace;
    group_namespace["__doc__"] =
        "A lookup key or Val kept whole across a map-reduce fan-out instead of being split across items.";
    // A dataclass does not check its field types, so this hook, which the generated __init__ calls
    // last, does it. The captured values arrive ahead of `self` in the parameters.
    group_namespace["__post_init__"] =
        vp::make_function("__post_init__", "Group.__post_init__", "vorl_pipeline.types", "self",
                          vp::Captures{val, type_error}, [](py::handle val, py::handle type_error, py::handle self) {
                              py::object value = self.attr(VP_STR("value"));
                              // Group("items") and Group(Val(3)) pass; Group(3) raises, and has to
                              // be written with a Val to be taken as a literal.
                              if (!PyUnicode_Check(value.ptr()) && !vp::isinstance(value, val)) {
                                  vp::raise(type_error,
                                            "Group value must be a string or a Val. Pass one of these and retry.");
                              }
                          });
    vp::make_frozen_dataclass(module, "Group", group_fields, group_namespace);

    py::dict frozen;
    // Stops fields from being reassigned; the dictionaries they hold can still be changed in
    // place.
    frozen["frozen"] = true;
    // `input` has no default and must be given, while `config` and `context` may be left out and
    // are then None.
    vp::ClassBuilder invocation(module, "PipelineInvocation", py::make_tuple(base_model));
    invocation.doc("Input state, run configuration and runtime context of one pipeline invocation.")
        .annotate("input", str_dict)
        .annotate("config", optional(str_dict))
        .attr("config", py::none())
        .annotate("context", optional(str_dict))
        .attr("context", py::none())
        .attr("model_config", config_dict(**frozen));
    invocation.build();

    py::dict arbitrary;
    // Lets a field be annotated with a plain class that pydantic has no schema for.
    arbitrary["arbitrary_types_allowed"] = true;
    // Any parameters, text as the result. Pydantic checks just that the value can be called, so a
    // function returning something else is not caught here.
    py::object key_func_type = VP_IMPORT("typing", "Callable")[py::make_tuple(py::ellipsis(), str_type)];
    // `store` is the one required field, as its empty handle gives no default; `name` and
    // `key_func` default to None.
    vp::ClassBuilder cache_config(module, "CacheConfig", py::make_tuple(base_model));
    cache_config.doc("Caching settings of a step or a pipeline.")
        .attr("model_config", config_dict(**arbitrary))
        // Any object is taken as the store at run time; type checkers see the cache store protocol.
        .annotate("store", VP_IMPORT("typing", "Annotated")[py::make_tuple(VP_IMPORT("vorl_datastore", "Cache"),
                                                                           VP_IMPORT("pydantic", "SkipValidation"))])
        .attr("store", field(py::handle(), "The cache store instance to use for caching results"))
        .annotate("name", optional(str_type))
        .attr("name", field(py::none(), "A custom name for the cache"))
        .annotate("key_func", optional(key_func_type))
        .attr("key_func", field(py::none(), "A function to generate cache keys"));
    cache_config.build();
}
