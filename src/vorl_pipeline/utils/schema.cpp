// State schemas (typed dictionaries or Pydantic models): checks, output filtering and JSON schemas.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"

namespace {
namespace py = pybind11;

// Decides what counts as a state schema and applies one: picking a schema or its default, cutting
// a result down to the schema's fields, and describing it as JSON schema. The public functions
// share one test, which accepts typed dictionaries and Pydantic model classes, and then branch on
// the kind. Pydantic models do their own validation and description, while typed dictionaries are
// filtered by their annotations and described through an adapter.
bool is_model_class(py::handle type_hint) {
    // Hints such as `dict[str, int]` are not classes, and Python's issubclass raises on them, so
    // they are answered here.
    if (!PyType_Check(type_hint.ptr())) {
        return false;
    }
    return vp::issubclass(type_hint, VP_IMPORT("pydantic", "BaseModel"));
}

bool is_typeddict(py::handle type_hint) {
    return vp::truthy(VP_IMPORT("vorl_pipeline.utils.typing_compat", "is_typeddict")(type_hint));
}

bool is_schema(py::handle type_hint) { return is_typeddict(type_hint) || is_model_class(type_hint); }

// Tests a value, unlike is_model_class, which tests the class itself; a model instance is not a
// schema.
bool is_model_instance(py::handle value) { return vp::isinstance(value, VP_IMPORT("pydantic", "BaseModel")); }

py::object validate_schema(const py::object &schema, py::handle allow_none, const py::object &default_schema) {
    if (schema.is_none()) {
        // allow_none wins over the default: with both given, a None schema stays None.
        if (vp::truthy(allow_none)) {
            return py::none();
        }
        if (default_schema.is_none()) {
            vp::raise(vorl::errors::value_error(),
                      "Schema cannot be None when allow_none is False and no default is provided. Pass a schema or "
                      "a default and retry.");
        }
        // The default is returned without the check below, so the caller has to supply a valid
        // schema.
        return default_schema;
    }
    if (!is_schema(schema)) {
        vp::raise(vorl::errors::value_error(),
                  "Schema " + std::string(py::str(schema)) +
                      " must be a TypedDict or Pydantic BaseModel. Pass a TypedDict or a Pydantic model and retry.");
    }
    return schema;
}

py::object filter_output_by_schema(py::object result, py::handle schema) {
    if (!is_schema(schema)) {
        vp::raise(vorl::errors::value_error(),
                  "Unsupported schema type: " + std::string(py::str(schema)) +
                      ". Must be a TypedDict or a Pydantic model. Pass one of these and retry.");
    }
    // Dumping first gives both branches plain data; a Pydantic schema would by default reject an
    // instance of an unrelated model class.
    if (is_model_instance(result)) {
        result = result.attr("model_dump")();
    }
    if (is_model_class(schema)) {
        // Validation may convert values, fill in defaults or raise; the dump turns the validated
        // model back into a dictionary.
        return schema.attr("model_validate")(result).attr("model_dump")();
    }
    // The dictionary check spares the common case the slower abstract Mapping test.
    bool mapping = PyDict_Check(result.ptr()) || vp::isinstance(result, VP_IMPORT("collections.abc", "Mapping"));
    if (!mapping) {
        vp::raise(vorl::errors::type_error(),
                  "Cannot filter a result of type " + vp::type_name(result) +
                      " by the TypedDict schema " + std::string(py::str(schema.attr("__name__"))) +
                      ". Return a mapping or a Pydantic model from the pipeline and retry.");
    }
    py::dict filtered;
    // Missing fields are left out without an error and undeclared keys are dropped: for fields a
    // and b, the result {b: 1, c: 2} gives {b: 1}.
    for (py::handle field : schema.attr("__annotations__")) {
        int present = PySequence_Contains(result.ptr(), field.ptr());
        // -1 signals that the lookup raised. It must be handled before the test below, where it
        // would count as true.
        if (present < 0) {
            throw py::error_already_set();
        }
        if (present) {
            filtered[field] = result[field];
        }
    }
    return filtered;
}

py::object get_json_schema(py::handle schema) {
    // Anything that is no schema gets the loosest object description instead of an error, unlike
    // in validate_schema.
    if (schema.is_none() || !is_schema(schema)) {
        py::dict fallback;
        fallback["type"] = "object";
        return fallback;
    }
    if (is_typeddict(schema)) {
        // A typed dictionary has no JSON schema method of its own, so Pydantic's adapter wraps it.
        return VP_IMPORT("pydantic", "TypeAdapter")(schema).attr("json_schema")();
    }
    return schema.attr("model_json_schema")();
}

}  // namespace

VP_MODULE("vorl_pipeline.utils.schema", false) {
    module.doc() = "State schema checks, output filtering and JSON schemas.";
    // These attributes only expose the names to importers; the functions above look up their own
    // imports, so replacing an attribute here does not alter the checks.
    module.attr("is_typeddict") = vp::Module::import("vorl_pipeline.utils.typing_compat").attr("is_typeddict");
    module.attr("PipelineValueError") = vp::Module::import("vorl_pipeline.exceptions").attr("PipelineValueError");
    module.attr("PipelineState") = vp::Module::import("vorl_pipeline.alias").attr("PipelineState");
    vp::Module pydantic = vp::Module::import("pydantic");
    module.attr("BaseModel") = pydantic.attr("BaseModel");
    module.attr("TypeAdapter") = pydantic.attr("TypeAdapter");

    vp::def(module, "is_typeddict_or_basemodel", "type_hint",
            is_schema,
            {.doc = "True for a typed-dictionary class or a Pydantic model class."});
    vp::def(module, "validate_schema", "schema, allow_none=False, default=None", validate_schema,
            {.doc = "`schema` when it is a TypedDict or Pydantic model; for None: None when allowed, else "
                    "`default`."});
    vp::def(module, "filter_output_by_schema", "result, schema", filter_output_by_schema,
            {.doc = "A new dictionary of `result` cut down to `schema`: validated by a Pydantic schema, or the "
                    "TypedDict's keys that the result holds, in the schema's order."});
    vp::def(module, "get_json_schema", "schema_type", get_json_schema,
            {.doc = "The JSON schema of a TypedDict or Pydantic model; {'type': 'object'} for anything else."});
}
