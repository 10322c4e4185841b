// The exclusions package: step exclusion by dotted paths.
#include "native/bridge.hpp"

// Re-exports ExclusionManager and ExclusionSet from their own modules, so importing the package
// loads both modules and offers the two classes as its public names.
VP_MODULE("vorl_pipeline.exclusions", true) {
    namespace py = pybind11;
    module.doc() = "Exclusion of pipeline steps by dotted paths.";
    module.attr("ExclusionManager") =
        vp::Module::import("vorl_pipeline.exclusions.exclusion_manager").attr("ExclusionManager");
    module.attr("ExclusionSet") = vp::Module::import("vorl_pipeline.exclusions.exclusion_set").attr("ExclusionSet");
    vp::set_all(module, {"ExclusionSet", "ExclusionManager"});
}
