// Router vocabulary: the input aliases, the string enumerations and the routing result record.
#include "native/bridge.hpp"

#include <initializer_list>
#include <utility>

namespace {
namespace py = pybind11;

using Members = std::initializer_list<std::pair<const char *, const char *>>;

// Borrows the static type object: the returned handle takes its own reference and releases only
// that one, so the interpreter's count for the type stays balanced.
py::object builtin_type(PyTypeObject *type) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(type));
}

py::object str_enum(vp::Module module, const char *name, const char *doc, Members members) {
    py::list pairs;
    // A list keeps the members in the order they are written in the call, each as a (member,
    // value) tuple such as ("URL", "url").
    for (const auto &[member, value] : members) {
        pairs.append(py::make_tuple(member, value));
    }
    py::object cls = vp::make_str_enum(module, name, pairs);
    cls.attr("__doc__") = doc;
    return cls;
}

}  // namespace

VP_MODULE("vorl_pipeline.router.schema", false) {
    module.doc() = "Schema definitions for the router module.";
    py::object em_content = VP_IMPORT("vorl_inference.schema", "EMContent");
    py::object token_usage = VP_IMPORT("vorl_inference.schema", "TokenUsage");
    py::object str_type = builtin_type(&PyUnicode_Type);
    py::object float_type = builtin_type(&PyFloat_Type);
    py::object dict_type = builtin_type(&PyDict_Type);

    module.attr("RouterInput") = vp::type_union({em_content, builtin_type(&PyBytes_Type)});
    // Python hands both parameters of a subscript over as one tuple, hence the make_tuple: this
    // evaluates `dict[str, list[EMContent]]`, a route name mapped to its examples.
    module.attr("RouteExamples") = dict_type[py::make_tuple(str_type, builtin_type(&PyList_Type)[em_content])];

    str_enum(module, "ContentType", "Enumeration of supported content types for router utterances.",
             {{"BASE64", "base64"}, {"URL", "url"}, {"PLAINTEXT", "plain_text"}});
    str_enum(module, "BackendType", "Backend implementation types.",
             {{"NATIVE", "native"}, {"LLMROUTER", "llmrouter"}, {"AURELIO", "aurelio"}});
    str_enum(module, "ModalityType", "Modality types for router input.", {{"IMAGE", "image"}, {"TEXT", "text"}});
    str_enum(module, "SemanticRouterStrategy", "Semantic router strategy.", {{"SIMILARITY", "similarity"}});
    str_enum(module, "ClassifierStrategy", "Classifier strategy for LLMRouter-based routing.",
             {{"MLP", "mlp"}, {"SVM", "svm"}, {"KNN", "knn"}});
    // This enumeration is kept in a variable because RouterOutput annotates a field with it below;
    // the others are needed only as module attributes.
    py::object fallback_reason =
        str_enum(module, "FallbackReason", "Reasons a router fell back to its default route.",
                 {{"INVOKE_ERROR", "invoke_error"}, {"NO_ANSWER", "no_answer"}, {"UNKNOWN_ROUTE", "unknown_route"}});

    // Frozen makes pydantic refuse assignment to a field of a finished result. It is shallow: the
    // `scores` dict inside can still be changed in place.
    py::dict frozen;
    frozen["frozen"] = true;
    // With `dict` as the factory, a result created without scores gets an empty dict of its own
    // rather than one shared between results.
    py::dict scores_default;
    scores_default["default_factory"] = dict_type;
    vp::ClassBuilder output(module, "RouterOutput", py::make_tuple(VP_IMPORT("pydantic", "BaseModel")));
    // An annotation declares a field and an attribute of the same name gives its default. `route`
    // has no such attribute, so it must be passed; the other four fields may be left out.
    output.doc("The result of routing a source, with the analytics behind the selected route.")
        .attr("model_config", VP_IMPORT("pydantic", "ConfigDict")(**frozen))
        .annotate("route", str_type)
        .annotate("score", vp::type_union({float_type, py::none()}))
        .attr("score", py::none())
        .annotate("scores", dict_type[py::make_tuple(str_type, float_type)])
        .attr("scores", VP_IMPORT("pydantic", "Field")(**scores_default))
        .annotate("fallback_reason", vp::type_union({fallback_reason, py::none()}))
        .attr("fallback_reason", py::none())
        .annotate("token_usage", vp::type_union({token_usage, py::none()}))
        .attr("token_usage", py::none());
    // Pydantic collects fields from the annotations and attributes a class has when it is created,
    // so a new field belongs in the chain above, before this call.
    output.build();
}
