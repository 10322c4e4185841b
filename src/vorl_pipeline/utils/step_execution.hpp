// Direct runs that stop where the graph would: after a step that ended its path (a terminator step,
// or a step that reported with `end_path` that a terminator ended the steps it ran inline).
#pragma once

#include "native/bridge.hpp"

#include <utility>

namespace vorl::direct_run {
namespace py = pybind11;

// Runs one step as execute_step_direct does; gives (its update, whether it ended its path).
vp::Coro run_step(py::object step, py::object state, py::object runtime, py::object config);

// Runs the steps in order as execute_sequential_steps does, but stops after a step that ended its
// path; gives (the merged updates or None, whether the path ended).
vp::Coro run_steps(py::object steps, py::object state, py::object runtime, py::object config);

// Awaits `awaitable`, the run of `step` in its graph node, with a watch over `step`; gives (its result,
// whether the steps it ran inline ended its path).
vp::Coro run_watched(py::object step, py::object awaitable);

// Merges a step's `update` into `target` (a state, or updates gathered so far) as direct runs do: a key
// with a reducer current for the run folds through it, any other key is set.
void merge_update(py::handle target, py::handle update);

// The reducers of a state graph's channels, by key: what the graph folds a node's update through.
py::dict channel_reducers(py::handle graph);

// Makes `keys` and `reducers` the declared state keys and the reducers of the direct runs that follow, as
// state_keys_context does; gives the tokens that reset_state_keys takes to put back the enclosing ones.
std::pair<py::object, py::object> set_state_keys(py::handle keys, py::handle reducers);
// Puts back the keys and reducers set_state_keys replaced; a token of another context is left alone.
void reset_state_keys(py::handle keys_token, py::handle reducers_token);

// Tells the run that is running `step` directly (run_step, run_steps) that the step ended its path;
// does nothing when no such run is running `step` itself.
void end_path(py::handle step);

}  // namespace vorl::direct_run
