// The utilities package: re-exports the step support functions and classes used most.
#include "native/bridge.hpp"

#include <initializer_list>

namespace {
namespace py = pybind11;

// Imports the source module and binds its objects under the same names in the package. The binding
// is made once: replacing a function in its source module later leaves the package's name on the
// old one. A name the source lacks raises here, so the package's import fails.
void reexport(vp::Module package, const char *module_name, std::initializer_list<const char *> names) {
    vp::Module source = vp::Module::import(module_name);
    for (const char *name : names) {
        package.attr(name) = source.attr(name);
    }
}

}  // namespace

VP_MODULE("vorl_pipeline.utils", true) {
    module.doc() = "Utility modules of the pipeline package.";
    reexport(module, "vorl_pipeline.utils.async_utils", {"execute_callable"});
    reexport(module, "vorl_pipeline.utils.error_handling", {"ErrorContext", "ValidationError", "create_error_context"});
    reexport(module, "vorl_pipeline.utils.graph", {"create_edge"});
    reexport(module, "vorl_pipeline.utils.has_inputs_mixin", {"HasInputsMixin"});
    reexport(module, "vorl_pipeline.utils.mermaid", {"combine_mermaid_diagrams", "extract_step_diagrams"});
    reexport(module, "vorl_pipeline.utils.retry_converter", {"retry_config_to_langgraph_policy"});
    reexport(module, "vorl_pipeline.utils.step_execution", {"execute_sequential_steps"});
    // Kept by hand beside the calls above: a name added to one has to be added to the other.
    // Capitalized names sort before the lower-case ones.
    vp::set_all(module, {"ErrorContext", "HasInputsMixin", "ValidationError", "combine_mermaid_diagrams", "create_edge",
                         "create_error_context", "execute_callable", "execute_sequential_steps",
                         "extract_step_diagrams", "retry_config_to_langgraph_policy"});
}
