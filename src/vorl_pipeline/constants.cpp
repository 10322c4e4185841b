// Keys of run configurations and results, and the graph library's stream modes.
#include "native/bridge.hpp"

#include <utility>

namespace {
namespace py = pybind11;

using KeyTable = std::initializer_list<std::pair<const char *, const char *>>;

// Turns a table of attribute and value pairs into a class of string constants, so that
// ConfigKeys.RUN_ID is the plain string "run_id" and works directly as a dict key. ConfigKeys and
// InternalKeys are made this way when the module is imported, while StreamMode is a string enum
// made from a list of similar pairs.
void build_key_class(vp::Module module, const char *name, const char *doc, KeyTable keys) {
    vp::ClassBuilder cls(module, name);
    cls.doc(doc);
    // The table only refers to the pairs written in the caller's braces, which last until the
    // calling statement ends, so it must not be kept beyond this call.
    for (const auto &[attribute, value] : keys) {
        cls.attr(attribute, py::str(value));
    }
    cls.build();
}

}  // namespace

VP_MODULE("vorl_pipeline.constants", false) {
    module.doc() = "Run-configuration keys, internal result keys and stream modes of the pipeline.";
    module.attr("StrEnum") = VP_IMPORT("enum", "StrEnum");

    build_key_class(module, "ConfigKeys", "Keys used in run-configuration dictionaries.",
                    {{"CALLBACKS", "callbacks"},
                     {"CONFIGURABLE", "configurable"},
                     {"DEBUG_STATE", "debug_state"},
                     {"MAX_CONCURRENCY", "max_concurrency"},
                     {"METADATA", "metadata"},
                     {"RECURSION_LIMIT", "recursion_limit"},
                     {"RUN_ID", "run_id"},
                     {"RUN_NAME", "run_name"},
                     {"TAGS", "tags"},
                     {"THREAD_ID", "thread_id"}});
    build_key_class(module, "InternalKeys", "Internal keys used by the pipeline.",
                    {{"STEP_OUTPUTS", "__step_outputs__"}});

    py::list modes;
    modes.append(py::make_tuple("DEBUG", "debug"));
    modes.append(py::make_tuple("UPDATES", "updates"));
    modes.append(py::make_tuple("VALUES", "values"));
    py::object stream_mode = vp::make_str_enum(module, "StreamMode", modes);
    // The docstring is set on the finished enum because the factory call above carries none.
    stream_mode.attr("__doc__") = "Stream modes of the graph library used for pipeline execution.";
}
