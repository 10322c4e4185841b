// What a graph task saved in an earlier run of it. The graph keeps each task's writes beside the checkpoint its
// superstep started from until the superstep ends, so a task run again (a resume, a continue after a failure)
// finds there what its earlier run left: its question, its failure, what it wrote.
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps {
namespace py = pybind11;

// A write the graph keeps beside a checkpoint, one of its `pending_writes`: a (task id, channel, value) tuple.
struct PendingWrite {
    explicit PendingWrite(py::handle write) {
        py::tuple fields(py::reinterpret_borrow<py::object>(write));
        task_id = fields[0];
        channel = fields[1];
        value = fields[2];
    }
    py::object task_id, channel, value;
};

// The saver of the run `config` belongs to, or None when the run keeps no checkpoints.
py::object run_saver(py::handle config);

// The configuration of the checkpoint the superstep of the graph task `config` belongs to started from. The task's
// namespace is its graph's namespace followed by `task_levels` parts: its own, after the failed task's for an
// error handler's task.
py::dict task_superstep_config(py::handle config, int task_levels);

// The (channel, value) writes the task of `config` saved in `saver` in an earlier run, in their order.
vp::Coro earlier_task_writes(py::object saver, py::object config, int task_levels);

}  // namespace vorl::steps
