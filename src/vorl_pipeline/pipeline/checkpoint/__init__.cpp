// The checkpoint package: the data-store checkpoint saver and its errors.
#include "native/bridge.hpp"

namespace py = pybind11;

// Loads both submodules before binding any class, then republishes their classes as the same
// objects, so an except clause matches whichever path the error class was imported from.
VP_MODULE("vorl_pipeline.pipeline.checkpoint", true) {
    module.doc() = "Checkpoint savers that keep pipeline checkpoints in a data store.";
    vp::Module saver = vp::Module::import("vorl_pipeline.pipeline.checkpoint.data_store_saver");
    vp::Module errors = vp::Module::import("vorl_pipeline.pipeline.checkpoint.exceptions");
    module.attr("CheckpointIdMismatchError") = errors.attr("CheckpointIdMismatchError");
    module.attr("CheckpointSaverError") = errors.attr("CheckpointSaverError");
    module.attr("DataStoreSaver") = saver.attr("DataStoreSaver");
    // A new export needs its binding above and its name here.
    vp::set_all(module, {"CheckpointIdMismatchError", "CheckpointSaverError", "DataStoreSaver"});
}
