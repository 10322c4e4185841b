// The coded errors of checkpoint storage: a failed data-store operation, and a checkpoint id that is
// stored already.
#include "native/bridge.hpp"

namespace py = pybind11;

// Registers two chained exception classes: the saver error derives from `BasePipelineError`, and
// the id mismatch derives from the saver error, so a handler for the saver error catches a
// mismatch too. The two carry different `code` and `default_message` values.
VP_MODULE("vorl_pipeline.pipeline.checkpoint.exceptions", false) {
    module.doc() = "Errors of the checkpoint savers.";
    py::object root = vp::Module::import("vorl_pipeline.exceptions").attr("BasePipelineError");
    vp::ClassBuilder saver_error(module, "CheckpointSaverError", py::make_tuple(root));
    saver_error.doc("A data-store operation of a checkpoint saver failed.")
        .attr("code", py::str("VORL-PIPE-CHECKPOINT-SAVER"))
        .attr("default_message",
              py::str("Checkpoint datastore operation failed. Check the datastore connection and retry."));
    // Built before the second builder is opened, because the mismatch class needs the finished
    // class object as its base.
    py::object saver_error_class = saver_error.build();

    vp::ClassBuilder mismatch(module, "CheckpointIdMismatchError", py::make_tuple(saver_error_class));
    mismatch.doc("A checkpoint with the id being written is stored already.")
        .attr("code", py::str("VORL-PIPE-CHECKPOINT-ID-MISMATCH"))
        .attr("default_message",
              py::str("Checkpoint already exists. Use a new checkpoint ID or load the existing checkpoint."));
    mismatch.build();
}
