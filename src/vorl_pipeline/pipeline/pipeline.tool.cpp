// Pipeline members: the export of a pipeline as a tool record, which runs the pipeline once per call.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"

namespace vorl::pipeline {
namespace {
using vp::Coro;

// Exports a pipeline as a Tool record whose async function runs the pipeline once per call. The
// export settles a name and description, then pairs an input schema with a function that accepts
// arguments of that shape, either both by default or both from the caller, and adds an output
// schema. On a call, the keyword arguments pass through an input transform into a
// PipelineInvocation, the run is awaited, and the result goes through the output transform and the
// output schema filter. The building steps are looked up as Python attributes on the pipeline, so
// a subclass that overrides one of them is honoured.
constexpr const char *kDefaultToolName = "pipeline_tool";

const char *const kShapeMessage =
    "input_transform must return a dict with 'input' key and optional 'config' and/or 'context' keys. Return a "
    "dict in this shape from input_transform and retry.";
const char *const kTransformMessage =
    "Error in input_transform. Check that input_transform handles the given input and retry.";

// The pipeline's invocation for the tool's arguments, as the input transform maps them.
py::object start_tool_run(py::handle pipeline, py::handle input_transform, py::handle kwargs) {
    // Declared outside the try so that the invoke call below stays out of the catch; an error
    // raised there is not relabelled as a transform error.
    py::object invocation;
    try {
        // The transform gets the whole argument dict as one positional argument, not unpacked
        // keywords.
        py::object request = input_transform(kwargs);
        if (!PyDict_Check(request.ptr())) {
            vp::raise(value_error(), "input_transform must return a dictionary. Return a dict from "
                                     "input_transform and retry.");
        }
        py::dict entries = py::reinterpret_borrow<py::dict>(request);
        // Unpacking turns the dict's keys into keyword arguments, so {"input": 1} becomes
        // PipelineInvocation(input=1).
        invocation = VP_IMPORT("vorl_pipeline.types", "PipelineInvocation")(**entries);
    } catch (py::error_already_set &e) {
        py::object cause = vp::catch_exception(e);
        // A pydantic ValidationError selects the message about the dict's shape, and other
        // exceptions the general one; either way the original stays attached as the cause.
        const bool shape = vp::isinstance(cause, VP_IMPORT("pydantic", "ValidationError"));
        vp::raise_from(value_error(), shape ? kShapeMessage : kTransformMessage, cause);
    }
    // The result is handed back without being awaited; the tool function does that.
    return pipeline.attr("invoke")(invocation.attr("input"), invocation.attr("config"),
                                   py::arg("context") = invocation.attr("context"));
}

// Binds the four objects to an async Python function. The captures reach the body ahead of the
// call's kwargs, so their order has to match the body's leading parameters.
py::object make_tool_func(py::handle pipeline, py::handle input_transform, py::handle output_transform,
                          py::handle output_schema) {
    // The parameters are owning objects taken by value, because the coroutine frame outlives the
    // call that starts it; plain handles would not keep them alive across the await.
    auto body = [](py::object pipeline, py::object input_transform, py::object output_transform,
                   py::object output_schema, py::dict kwargs) -> Coro {
        py::object run = start_tool_run(pipeline, input_transform, kwargs);
        py::object result = co_await run;
        // The transform comes before the filter, so output_schema describes the transformed value
        // and not the raw pipeline result.
        if (!output_transform.is_none()) {
            result = output_transform(result);
        }
        if (!output_schema.is_none()) {
            result = VP_IMPORT("vorl_pipeline.utils.schema", "filter_output_by_schema")(result, output_schema);
        }
        co_return result;
    };
    vp::Captures captures{py::reinterpret_borrow<py::object>(pipeline), py::reinterpret_borrow<py::object>(input_transform),
                          py::reinterpret_borrow<py::object>(output_transform),
                          py::reinterpret_borrow<py::object>(output_schema)};
    return vp::make_async_function("pipeline_func", "Pipeline.as_tool.<locals>.pipeline_func", kModule, "**kwargs",
                                   std::move(captures), body,
                                   {.doc = "Runs the pipeline once for the tool's arguments."});
}

// The transform holds the pipeline and reads _context_schema on each call, not once at export. Its
// two argument shapes mirror those of the default input schema, so the two must change together.
py::object make_default_input_transform(py::handle pipeline) {
    auto transform = [](py::handle pipeline, py::handle arguments) -> py::object {
        // The cast checks nothing; it relies on the tool function passing its kwargs dict.
        py::dict kwargs = py::reinterpret_borrow<py::dict>(arguments);
        py::dict out;
        if (!pipeline.attr("_context_schema").is_none()) {
            py::object input = kwargs.contains("input") ? py::object(kwargs["input"]) : py::object(py::none());
            // The test is truthiness, so an empty input such as {} or "" is refused just like an
            // absent one.
            if (!vp::truthy(input)) {
                vp::raise(value_error(),
                          "Missing required 'input' key. When using a pipeline with context_schema, provide the "
                          "input data in the 'input' parameter and optional context in the 'context' parameter. "
                          "Example: tool.invoke(input={'key': 'value'}, context={'session_id': 'abc'})");
            }
            // Only input and context are carried over in this mode; other keyword arguments are
            // dropped.
            out["input"] = input;
            out["config"] = py::none();
            out["context"] = kwargs.contains("context") ? py::object(kwargs["context"]) : py::object(py::none());
            return out;
        }
        // A lone input key is unwrapped: {"input": "hi"} gives "hi". With {"input": "hi", "k": 1},
        // or with no input key, the whole dict becomes the input.
        const bool only_input = py::len(kwargs) == 1 && kwargs.contains("input");
        out["input"] = only_input ? py::object(kwargs["input"]) : py::object(kwargs);
        out["config"] = py::none();
        return out;
    };
    return vp::make_function("default_input_transform", "Pipeline.as_tool.<locals>.default_input_transform",
                             kModule, "kwargs", vp::Captures{py::reinterpret_borrow<py::object>(pipeline)}, transform,
                             {.doc = "Maps the tool's keyword arguments onto one invocation."});
}

py::object json_schema_of(py::handle schema) {
    return VP_IMPORT("vorl_pipeline.utils.schema", "get_json_schema")(schema);
}

// Without a context schema the tool takes the input type's own fields as arguments. With one, both
// schemas are nested under an object with the keys input and context.
py::object build_default_input_schema(py::handle self) {
    py::object input_schema = json_schema_of(self.attr(VP_STR("_get_effective_input_type"))());
    py::object context_schema = self.attr("_context_schema");
    if (context_schema.is_none()) {
        return input_schema;
    }
    py::dict properties;
    properties["input"] = input_schema;
    properties["context"] = json_schema_of(context_schema);
    py::dict wrapper;
    wrapper["type"] = "object";
    wrapper["properties"] = properties;
    py::list required;
    // Context stays optional, as the default transform passes None when it is absent.
    required.append("input");
    wrapper["required"] = required;
    return wrapper;
}

py::object build_default_tool_func(py::handle self, py::handle output_transform, py::handle output_schema) {
    return self.attr("_build_custom_tool_func")(make_default_input_transform(self), output_transform, output_schema);
}

// Only a schema without a transform is invalid; having neither, or a transform alone, passes.
bool is_valid_input_transform(py::handle self, py::handle transform, py::handle schema) {
    return schema.is_none() || !transform.is_none();
}

// Returns a (schema, function) tuple that as_tool reads by position, so the order matters.
py::object create_input_schema_and_func(py::handle self, py::handle input_schema, py::handle input_transform,
                                        py::handle output_transform, py::handle output_schema) {
    if (input_schema.is_none()) {
        return py::make_tuple(self.attr(VP_STR("_build_default_input_schema"))(),
                              self.attr("_build_default_tool_func")(output_transform, output_schema));
    }
    // A custom schema lets callers send arguments the pipeline itself may not understand, so
    // something has to map them onto an invocation.
    if (!vp::truthy(self.attr("_is_valid_input_transform")(input_transform, input_schema))) {
        vp::raise(value_error(), "input_schema requires input_transform. Provide input_transform and retry.");
    }
    py::object schema = json_schema_of(input_schema);
    // Catches an empty schema as well as None.
    if (!vp::truthy(schema)) {
        vp::raise(value_error(),
                  "Failed to generate a schema from input_schema. Check that input_schema is a valid TypedDict or "
                  "Pydantic model and retry.");
    }
    py::object func = self.attr("_build_custom_tool_func")(input_transform, output_transform, output_schema);
    return py::make_tuple(schema, func);
}

// An explicit schema wins over the pipeline's own output type. That fallback only shapes the
// published schema: the tool function receives the explicit output_schema alone, so without one
// the results are not filtered.
py::object create_output_schema(py::handle self, py::handle output_schema) {
    py::object schema =
        output_schema.is_none() ? py::object(self.attr("_output_type")) : py::reinterpret_borrow<py::object>(output_schema);
    if (schema.is_none()) {
        return py::none();
    }
    // A TypedDict has no schema method of its own, so a TypeAdapter produces the JSON schema.
    if (vp::truthy(VP_IMPORT("vorl_pipeline.utils.typing_compat", "is_typeddict")(schema))) {
        return VP_IMPORT("pydantic", "TypeAdapter")(schema).attr("json_schema")();
    }
    if (is_class_of(schema, VP_IMPORT("pydantic", "BaseModel"))) {
        return schema.attr("model_json_schema")();
    }
    // Other types, such as a plain str, publish no output schema and raise no error.
    return py::none();
}

// Validation and the input type check come first, so a pipeline that cannot be exported fails
// before any schema or function is built.
py::object as_tool(py::handle self, py::handle description_given, py::handle input_schema, py::handle output_schema,
                   py::handle input_transform, py::handle output_transform) {
    py::object description = py::reinterpret_borrow<py::object>(description_given);
    self.attr("_validate_schema_structures")(input_schema, output_schema);
    // Either source is enough: an effective input type on the pipeline, or an input_schema given
    // here.
    if (self.attr(VP_STR("_get_effective_input_type"))().is_none() && input_schema.is_none()) {
        vp::raise(value_error(),
                  "Pipeline must have an input schema defined to be convertible as a tool. Please provide an "
                  "input_type when creating the Pipeline, or use input_schema with pre_invoke_transform for custom "
                  "tool interfaces.");
    }
    py::object name = self.attr("name");
    if (!vp::truthy(name)) {
        name = py::str(kDefaultToolName);
    }
    // An empty description is replaced as well; a pipeline of three steps gets "A pipeline tool
    // that processes input through 3 step(s)."
    if (!vp::truthy(description)) {
        description = py::str("A pipeline tool that processes input through {} step(s).")
                          .format(py::len(self.attr("steps")));
    }
    py::tuple schema_and_func =
        self.attr("_create_input_schema_and_func")(input_schema, input_transform, output_transform, output_schema);
    py::object tool_output_schema = self.attr("_create_output_schema")(output_schema);
    return VP_IMPORT("vorl_core", "Tool")(py::arg("name") = name, py::arg("description") = description,
                                          py::arg("input_schema") = schema_and_func[0],
                                          py::arg("output_schema") = tool_output_schema,
                                          py::arg("func") = schema_and_func[1], py::arg("is_async") = true);
}

}  // namespace

// Registers the helpers as real members of the class, which the attribute lookups in this code
// depend on; renaming one here means renaming it at its call sites too.
void add_tool_members(vp::Module module, vp::ClassBuilder &pipeline) {
    module.attr("DEFAULT_TOOL_NAME") = py::str(kDefaultToolName);
    const vp::TypeNames types = member_types();
    pipeline.def("as_tool",
                 vp::Signature("self, description=None, input_schema=None, output_schema=None, input_transform=None, "
                               "output_transform=None")
                     .annotate("description", types("str | None"))
                     .annotate("input_schema", types("type[Any] | None"))
                     .annotate("output_schema", types("type[Any] | None"))
                     .annotate("input_transform", types("Callable[..., Any] | None"))
                     .annotate("output_transform", types("Callable[..., Any] | None"))
                     .returns(types("Tool")),
                 as_tool, {.doc = "Exports the pipeline as a tool record."})
        .def("_is_valid_input_transform", "self, transform, schema", is_valid_input_transform)
        .def("_create_input_schema_and_func", "self, input_schema, input_transform, output_transform, output_schema",
             create_input_schema_and_func)
        .def("_create_output_schema", "self, output_schema", create_output_schema)
        .def("_build_default_input_schema", "self", build_default_input_schema)
        .def("_build_default_tool_func", "self, output_transform=None, output_schema=None", build_default_tool_func)
        .def("_build_custom_tool_func", "self, input_transform, output_transform=None, output_schema=None",
             make_tool_func);
}

}  // namespace vorl::pipeline
