// What other step modules use of vorl_pipeline.steps.pipeline_step from C++.
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps {

// A native step class's `execute` in the parts that run around the one await of the work it starts (which never
// read the `config` argument). The node of such a step runs the parts in its own frame, so no coroutine of the
// step's own is made per run.
struct NativeExecute {
    // Starts the work on the state and the runtime: what to await, or a null object when the run has nothing to
    // await (its update is then None). Sets `awaits_result` when an awaitable result is awaited in turn.
    pybind11::object (*start)(pybind11::handle self, pybind11::handle state, pybind11::handle runtime,
                              bool &awaits_result);
    // The update made of what the work gave.
    pybind11::object (*finish)(pybind11::handle self, pybind11::handle result);
    // Called while an ordinary failure of the awaited work is being handled: raises what the step raises in
    // its place, or returns to let the failure go on (as it does when the part is null).
    void (*fail)(pybind11::handle self, pybind11::handle error) = nullptr;
};

// The `execute` of a native step class: its parts run in a coroutine of their own.
vp::Coro run_native_execute(const NativeExecute &parts, pybind11::object self, pybind11::object state,
                            pybind11::object runtime);

// Declares `parts` as what `cls`'s own `execute` runs. The node of a step whose `execute` is that class entry
// runs the parts in its own frame and hands them the graph's configuration as it is, without the copy that
// would show the generated thread id under "configurable". Called once by the module that builds `cls`, with
// parts that live as long as the process.
void declare_native_execute(pybind11::handle cls, const NativeExecute &parts);

// What `add_to_graph` adds as the step's node: its bound `_execute_step`, or, when that is the base's own, a
// node object that calls and describes itself the same way at less cost per call.
pybind11::object graph_node_of(pybind11::handle self);

}  // namespace vorl::steps
