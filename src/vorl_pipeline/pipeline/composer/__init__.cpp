// The composer package: Composer and its five branch builders.
#include "native/bridge.hpp"

namespace py = pybind11;

// Gathers the composer and its builders from their submodules and binds them on the package, so
// importing the package loads all six submodules.
VP_MODULE("vorl_pipeline.pipeline.composer", true) {
    module.doc() = "The fluent composer of pipelines and its branch builders.";
    const std::pair<const char *, const char *> exports[] = {
        {"composer", "Composer"},
        {"guard_composer", "GuardComposer"},
        {"if_else_composer", "IfElseComposer"},
        {"parallel_composer", "ParallelComposer"},
        {"switch_composer", "SwitchComposer"},
        {"toggle_composer", "ToggleComposer"},
    };
    // The pairs are (submodule, class). A class added to them must also be added to the separate
    // `set_all` list below.
    for (const auto &[submodule, name] : exports) {
        module.attr(name) =
            vp::Module::import((std::string("vorl_pipeline.pipeline.composer.") + submodule).c_str()).attr(name);
    }
    vp::set_all(module, {"Composer", "GuardComposer", "IfElseComposer", "ParallelComposer", "SwitchComposer",
                         "ToggleComposer"});
}
