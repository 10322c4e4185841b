// The saver a subgraph step lends the run of its nested pipeline, for that pipeline alone. While the run lasts,
// the pipeline module's `_LENT_CHECKPOINTER` holds a record of the two, `_LentCheckpointer(pipeline, saver)`.
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps {
namespace py = pybind11;

// The record lending `saver` to `pipeline`.
inline py::object lent_checkpointer_record(py::handle pipeline, py::handle saver) {
    return VP_IMPORT("vorl_pipeline.steps.subgraph_step", "_LentCheckpointer")(pipeline, saver);
}

// The saver `record` (a record or None) lends `pipeline`; null when it lends none to it.
inline py::object saver_lent_to(py::handle record, py::handle pipeline) {
    if (record.is_none() || !py::object(record.attr(VP_STR("pipeline"))).is(pipeline)) {
        return py::object();
    }
    return record.attr(VP_STR("saver"));
}

}  // namespace vorl::steps
