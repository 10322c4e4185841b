// What a graph task saved in an earlier run of it (earlier_task_run.hpp).
#include "native/bridge.hpp"
#include "vorl_pipeline/steps/earlier_task_run.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

namespace vorl::steps {
namespace py = pybind11;

// Reads back what a graph task wrote in an earlier run, using the run's checkpointer. `run_saver`
// finds the checkpointer in the config, `task_superstep_config` addresses the checkpoint of the
// task's superstep, and `earlier_task_writes` loads it and keeps this task's writes. The saver can
// be None, and the reading step calls it without a test, so a caller has to check first.
py::object run_saver(py::handle config) {
    py::object configurable = run_configurable(config);
    return configurable.is_none() ? configurable
                                  : entry_or_none(configurable, VP_STR(vorl::langgraph::kCheckpointerKey));
}

py::dict task_superstep_config(py::handle config, int task_levels) {
    py::object configurable = run_configurable(config);
    // Cuts `task_levels` segments off the end: "a|b|c" gives "a|b" for 1 and "a" for 2. With too
    // few segments, as in "c" for 1, the root namespace "" is used.
    py::list parts = py::str(entry_or_none(configurable, VP_STR("checkpoint_ns"))).attr("rsplit")("|", task_levels);
    py::object graph_namespace =
        py::len(parts) > static_cast<size_t>(task_levels) ? py::object(parts[0]) : py::object(py::str(""));
    py::dict checkpoint;
    checkpoint["thread_id"] = entry_or_none(configurable, VP_STR("thread_id"));
    checkpoint["checkpoint_ns"] = graph_namespace;
    py::object started = entry_or_none(configurable, VP_STR(vorl::langgraph::kCheckpointMapKey));
    checkpoint["checkpoint_id"] = started.is_none() ? started : entry_or_none(started, graph_namespace);
    return py::dict(py::arg("configurable") = checkpoint);
}

vp::Coro earlier_task_writes(py::object saver, py::object config, int task_levels) {
    py::object reading = saver.attr("aget_tuple")(task_superstep_config(config, task_levels));
    py::object saved = co_await reading;
    py::list writes;
    if (!saved.is_none() && vp::truthy(saved.attr("pending_writes"))) {
        py::object task_id = entry_or_none(run_configurable(config), VP_STR(vorl::langgraph::kTaskIdKey));
        for (py::handle saved_write : saved.attr("pending_writes")) {
            const PendingWrite write(saved_write);
            // The pending writes of a checkpoint can come from several tasks, so they are filtered
            // by task id. The saved order is kept, and a missing checkpoint gives an empty list.
            if (write.task_id.equal(task_id)) {
                writes.append(py::make_tuple(write.channel, write.value));
            }
        }
    }
    co_return writes;
}

}  // namespace vorl::steps
