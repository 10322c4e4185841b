// The pipeline package: the Pipeline and the preset states.
#include "native/bridge.hpp"

namespace py = pybind11;

// Importing the package loads its pipeline and states submodules in turn and binds their classes
// here, so callers get the same class objects under the shorter package path.
VP_MODULE("vorl_pipeline.pipeline", true) {
    module.doc() = "Modules concerning the pipeline orchestration of Gen AI applications.";
    module.attr("Pipeline") = vp::Module::import("vorl_pipeline.pipeline.pipeline").attr("Pipeline");
    vp::Module states = vp::Module::import("vorl_pipeline.pipeline.states");
    module.attr("RAGState") = states.attr("RAGState");
    module.attr("RAGStateModel") = states.attr("RAGStateModel");
    vp::set_all(module, {"Pipeline", "RAGState", "RAGStateModel"});
}
