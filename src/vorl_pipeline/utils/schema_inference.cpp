// Key-only schemas of a pipeline, inferred from the state keys its steps declare they read and write.
// No step runs; a step whose keys are undeclared, or depend on the path taken inside it, refuses.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"

namespace {
namespace py = pybind11;

constexpr const char *kModuleName = "vorl_pipeline.utils.schema_inference";

py::object make_typeddict(py::handle name, py::handle keys, py::handle total) {
    py::list sorted = VP_IMPORT("builtins", "sorted")(keys);
    py::dict fields;
    for (py::handle key : sorted) {
        fields[key] = VP_IMPORT("typing", "Any");
    }
    py::object cls = VP_IMPORT("vorl_pipeline.utils.typing_compat", "TypedDict")(name, fields,
                                                                                 py::arg("total") = total);
    cls.attr("__module__") = kModuleName;
    return cls;
}

py::object input_state_keys_of(py::handle step) {
    py::object keys = step.attr("input_state_keys");
    if (!keys.is_none()) {
        return keys;
    }
    // Input-map steps list the step base before the mixin, so the base's always-None property hides
    // the mixin's; reach past it unless the step's class overrides the property itself.
    py::handle mixin = VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin");
    py::handle base = VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep");
    if (vp::isinstance(step, mixin) && !vp::overrides(step, base, VP_STR("input_state_keys"))) {
        return mixin.attr("__dict__")["input_state_keys"].attr("__get__")(step, py::type::handle_of(step));
    }
    return py::none();
}

// The key-only schemas of the steps: what they read before any step wrote it (the input), what they
// write (the output) and both together (the state).
py::object infer_pipeline_schemas(py::handle schema_error, py::handle record, py::handle unsafe_steps,
                                  py::handle steps) {
    py::set root_inputs, produced;
    auto refuse = [&schema_error](py::handle step, const char *ending) {
        vp::raise(schema_error, "Cannot infer pipeline schemas because step " + std::string(py::repr(step.attr("name"))) +
                                    ending + " Declare explicit input and output keys on the step and retry.");
    };
    for (py::handle step : steps) {
        if (vp::truthy(step.attr("is_excluded"))) {
            continue;
        }
        if (vp::isinstance(step, unsafe_steps)) {
            refuse(step, " has conditional output keys.");
        }
        py::object reads = input_state_keys_of(step);
        if (reads.is_none()) {
            refuse(step, " has opaque input keys.");
        }
        py::object writes = step.attr("output_state_keys");
        if (writes.is_none()) {
            refuse(step, " has opaque output keys.");
        }
        for (py::handle key : reads) {
            if (!produced.contains(key)) {
                root_inputs.add(key);
            }
        }
        for (py::handle key : writes) {
            produced.add(key);
        }
    }
    py::set state_keys;
    for (py::handle key : root_inputs) {
        state_keys.add(key);
    }
    for (py::handle key : produced) {
        state_keys.add(key);
    }
    py::object input_type = make_typeddict(VP_STR("PipelineAutoInput"), root_inputs, py::bool_(true));
    py::object state_type = make_typeddict(VP_STR("PipelineAutoState"), state_keys, py::bool_(false));
    py::object output_type = make_typeddict(VP_STR("PipelineAutoOutput"), produced, py::bool_(false));
    return record(input_type, state_type, output_type);
}

}  // namespace

VP_MODULE("vorl_pipeline.utils.schema_inference", false) {
    module.doc() = "Key-only schema inference for pipelines from the state keys their steps declare.";

    vp::ClassBuilder error(module, "PipelineSchemaError",
                           py::make_tuple(vorl::errors::base_error(),
                                          py::handle(PyExc_ValueError)));
    error.doc("Raised when a pipeline's key-only schemas cannot be inferred safely from its steps.")
        .attr("code", py::str("VORL-PIPE-SCHEMA-INFERENCE"))
        .attr("default_message", py::str("Pipeline schema cannot be inferred. Declare explicit input and output "
                                         "keys on opaque steps."));
    py::object schema_error = error.build();

    py::list fields;
    for (const char *field : {"input_type", "state_type", "output_type"}) {
        fields.append(py::make_tuple(field, VP_IMPORT("builtins", "type")));
    }
    py::object record = vp::make_frozen_dataclass(module, "InferredPipelineSchemas", fields);
    record.attr("__doc__") = "The key-only input, state and output typed dictionaries inferred for a pipeline.";

    // Steps whose outputs depend on the branch taken or on whether a fallback ran.
    py::list unsafe;
    py::object conditional = vp::import_if_built("vorl_pipeline.steps.conditional_step", "ConditionalStep");
    if (!conditional.is_none()) {
        unsafe.append(conditional);
    }
    unsafe.append(vp::Module::import("vorl_pipeline.steps.try_catch_step").attr("TryCatchStep"));
    py::tuple unsafe_steps(unsafe);
    module.attr("_UNSAFE_CONTROL_FLOW_STEPS") = unsafe_steps;

    vp::def(module, "_make_typeddict", "name, keys, total", make_typeddict,
            {.doc = "A typed dictionary with one field of type Any per key, in ascending key order."});
    vp::def(module, "_get_input_state_keys", "step", input_state_keys_of,
            {.doc = "The state keys the step declares it reads, or None when they are undeclared."});

    vp::def(module, "infer_pipeline_schemas", "steps", {schema_error, record, unsafe_steps}, infer_pipeline_schemas,
            {.doc = "Infers the key-only input, state and output schemas of a pipeline's steps."});
}
