// Mixins shared by the router backend adapters.
#include "native/bridge.hpp"

namespace py = pybind11;

// Re-exports SemanticAdapterMixin, so importing this package also loads the module that defines
// it.
VP_MODULE("vorl_pipeline.router.backend._mixin", true) {
    module.doc() = "Mixins shared by the router backend adapters.";
    module.attr("SemanticAdapterMixin") =
        vp::Module::import("vorl_pipeline.router.backend._mixin.semantic_adapter_mixin").attr("SemanticAdapterMixin");
    vp::set_all(module, {"SemanticAdapterMixin"});
}
