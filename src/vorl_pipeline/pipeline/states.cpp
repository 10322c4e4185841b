// The preset states of a retrieval-augmented generation pipeline.
#include "native/bridge.hpp"

namespace {
namespace py = pybind11;

// Builds two Python classes for the same state when the module is imported: RAGState, a typed
// dictionary, and RAGStateModel, a Pydantic model. Both come from one field table, whose type
// expressions are text evaluated against the imported EventEmitter class. The typed dictionary
// needs only names and types, while the model also takes descriptions, defaults, and a JSON
// encoder for the emitter.
const char *const kRAGStateDoc =
    "The state of a retrieval-augmented generation pipeline, as a typed dictionary.\n\n"
    "The attributes below document what each key is for; applications may modify or extend the keys to suit\n"
    "their needs.\n\n"
    "Attributes:\n"
    "    user_query (str): The original query from the user.\n"
    "    queries (list[str]): A list of queries generated for retrieval.\n"
    "    retrieval_params (dict[str, Any]): Parameters used for the retrieval process.\n"
    "    chunks (list[Any]): A list of chunks retrieved from the knowledge base.\n"
    "    history (list[Any]): The history of the conversation or interaction.\n"
    "    context (str): The context information used for generating responses.\n"
    "    response_synthesis_bundle (dict[str, Any]): Data used for synthesizing the final response.\n"
    "    response (str): The generated response to the user's query.\n"
    "    references (str | list[str]): References or sources used in generating the response.\n"
    "    event_emitter (EventEmitter): An event emitter instance for logging purposes.\n\n"
    "Example:\n"
    "    state: RAGState = {\n"
    "        \"user_query\": \"What is machine learning?\",\n"
    "        \"queries\": [\"machine learning definition\"],\n"
    "        \"retrieval_params\": {\"top_k\": 5},\n"
    "        \"chunks\": [],\n"
    "        \"history\": [],\n"
    "        \"context\": \"\",\n"
    "        \"response_synthesis_bundle\": {},\n"
    "        \"response\": \"\",\n"
    "        \"references\": [],\n"
    "        \"event_emitter\": EventEmitter(),\n"
    "    }";

const char *const kRAGStateModelDoc =
    "The state of a retrieval-augmented generation pipeline, as a Pydantic model.\n\n"
    "Every field but `user_query` has a default; lists and dictionaries are fresh for each instance. In JSON\n"
    "the event emitter is written as its string form, or null when none is set.\n\n"
    "Example:\n"
    "    state = RAGStateModel(user_query=\"What is machine learning?\", retrieval_params={\"top_k\": 5})";

// Type expressions of the fields, evaluated once with EventEmitter and Any in scope.
py::object type_of(const char *expression, py::handle event_emitter) {
    // This dict serves as the globals of eval, which adds the builtins by itself; that is how str,
    // list and dict resolve although only two names are put in.
    py::dict scope;
    scope["Any"] = VP_IMPORT("typing", "Any");
    scope["EventEmitter"] = event_emitter;
    return vp::call(VP_IMPORT("builtins", "eval"), py::str(expression), scope);
}

// One row describes a field for both classes. The two type texts differ only for event_emitter,
// which the model also lets be None.
struct Field {
    const char *name;
    const char *type;
    const char *model_type;
    const char *description;
    const char *factory;  // default factory of the model field, or nullptr
};

// The loops below walk this table in order, so a row added here reaches both classes, and its
// position sets the key order.
constexpr Field kFields[] = {
    {"user_query", "str", "str", "The original query from the user", nullptr},
    {"queries", "list[str]", "list[str]", "A list of queries generated for retrieval", "list"},
    {"retrieval_params", "dict[str, Any]", "dict[str, Any]", "Parameters used for the retrieval process", "dict"},
    {"chunks", "list[Any]", "list[Any]", "A list of chunks retrieved from the knowledge base", "list"},
    {"history", "list[Any]", "list[Any]", "The history of the conversation or interaction", "list"},
    {"context", "str", "str", "The context information used for generating responses", nullptr},
    {"response_synthesis_bundle", "dict[str, Any]", "dict[str, Any]",
     "Data used for synthesizing the final response. Defaults to empty dict.", "dict"},
    {"response", "str", "str", "The generated response to the user's query", nullptr},
    {"references", "str | list[str]", "str | list[str]",
     "References or sources used in generating the response. Defaults to empty list.", "list"},
    {"event_emitter", "EventEmitter", "EventEmitter | None", "An event emitter instance for logging purposes",
     nullptr},
};

// Picks one of three forms: a factory, no default at all, or a fixed default.
py::object field_default(const Field &field) {
    py::object declare = VP_IMPORT("pydantic", "Field");
    py::str description(field.description);
    if (field.factory) {
        // The factory name is looked up among the builtins, so "list" becomes the list type, which
        // pydantic calls for each new instance; instances therefore do not share one mutable
        // default.
        return declare(py::arg("default_factory") = vp::Module::import("builtins").attr(field.factory),
                       py::arg("description") = description);
    }
    std::string name = field.name;
    // Leaving out the default is what makes user_query the model's one required field.
    if (name == "user_query") {
        return declare(py::arg("description") = description);
    }
    // A remaining field without a factory gets an empty string, so a new row of a non-string type
    // needs a factory or a case of its own here.
    py::object value = name == "event_emitter" ? py::object(py::none()) : py::object(py::str(""));
    return declare(py::arg("default") = value, py::arg("description") = description);
}

}  // namespace

VP_MODULE("vorl_pipeline.pipeline.states", false) {
    module.doc() = "Preset state types of retrieval-augmented generation pipelines.";
    // This one class object serves both as the field type and as the encoder's key, so the encoder
    // matches the type that the model declares.
    py::object event_emitter = VP_IMPORT("vorl_core", "EventEmitter");

    py::dict keys;
    for (const Field &field : kFields) {
        keys[field.name] = type_of(field.type, event_emitter);
    }
    py::object rag_state = VP_IMPORT("vorl_pipeline.utils.typing_compat", "TypedDict")("RAGState", keys);
    // The class is made by a call, not a class statement, so its module is set by hand to the one
    // that exports it.
    rag_state.attr("__module__") = module.attr("__name__");
    rag_state.attr("__doc__") = py::str(kRAGStateDoc);
    module.attr("RAGState") = rag_state;

    py::object encode_emitter =
        vp::make_function("encode_event_emitter", "RAGStateModel.encode_event_emitter", "vorl_pipeline.pipeline.states",
                          "value", [](py::handle value) -> py::object {
                              // A falsy emitter, None included, is written as null; any other as
                              // its str() text.
                              return vp::truthy(value) ? py::object(py::str(value)) : py::object(py::none());
                          });
    py::dict encoders;
    encoders[event_emitter] = encode_emitter;
    vp::ClassBuilder model(module, "RAGStateModel", py::make_tuple(VP_IMPORT("pydantic", "BaseModel")));
    // Pydantic refuses a field whose class it has no schema for unless arbitrary types are
    // allowed; it then checks values by isinstance.
    model.doc(kRAGStateModelDoc)
        .attr("model_config", VP_IMPORT("pydantic", "ConfigDict")(py::arg("arbitrary_types_allowed") = true,
                                                                   py::arg("json_encoders") = encoders));
    for (const Field &field : kFields) {
        // Pydantic finds fields through annotations and reads the class attribute of the same name
        // as the default, so both are set before the class is built.
        model.annotate(field.name, type_of(field.model_type, event_emitter)).attr(field.name, field_default(field));
    }
    // The emitter's JSON encoder is declared the v1 way, which pydantic flags as deprecated.
    vp::with(VP_IMPORT("warnings", "catch_warnings")(), [&model](py::object) {
        // Only this category is silenced, so other warnings raised during the build still show.
        VP_IMPORT("warnings", "simplefilter")("ignore", VP_IMPORT("pydantic.warnings", "PydanticDeprecatedSince20"));
        return model.build();
    });
}
