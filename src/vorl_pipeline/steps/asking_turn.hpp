// The order in which the members of a gathering (the branches of a squashed parallel step, the items of a
// map-reduce step) ask the run's caller their questions.
//
// The members share one graph task, whose answers the graph library hands out by the order of the interrupt()
// calls made in it. So a member asks only once the members before its own, at every enclosing level, have
// ended. The order of the questions, and so which answer is whose, is then the same in every run of the node
// whatever the timing, after a restart too. Outside a gathering nothing waits.
//
// A step that asks through the run (an interrupt step, a nested pipeline) waits for its turn before it asks.
// Code that calls interrupt() itself cannot be waited for: the task's interrupt counter, as the members see it,
// refuses a question asked out of turn with _AskedOutOfTurn, and the member runs again from its start once the
// members before it have ended, as a resumed node runs again up to its question. So members asking out of turn
// run one after another. One is not run again when a member before it in the same graph task stopped at a
// question: the node stops at that question, and the member's own, asked again, would go unshown.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/steps/gathering.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

#include <cstddef>

namespace vorl::steps {
namespace py = pybind11;

inline py::handle asked_out_of_turn() { return VP_IMPORT(kAskingTurnModule, "_AskedOutOfTurn"); }
inline py::handle turn_keeping_counter() { return VP_IMPORT(kAskingTurnModule, "_TurnKeepingCounter"); }
inline py::handle run_config_var() { return vorl::langgraph::imported<vorl::langgraph::kChildRunnableConfig>(); }

// A gathering with no members yet, made by a run of the gathering step `name` whose members run under `config`
// (turn_keeping_config). In a graph task the run counts as a call there, and its members' nested calls are named
// after it (nested_calls.hpp).
py::object new_gathering(py::handle config, py::handle name);

// Adds a member to `gathering` and returns its turn, inside the current turn. `key` names the member's nested
// calls; its index when null.
py::object next_member_turn(py::handle gathering, py::handle key = py::handle());

// Whether every member of `gathering` before the one at `index` has ended.
bool earlier_ended(py::handle gathering, size_t index);

// Whether every member before the current one, at every enclosing level, has ended.
bool earlier_members_ended();

// Whether a member before the current one, at an enclosing level in the same graph task, ended at a question.
bool earlier_member_stopped_at_question();

// Waits until every member before the current one, at every enclosing level, has ended: woken at each end of a
// member of the gathering it waits in, it looks again.
vp::Coro wait_for_turn_to_ask();

// The run configuration the members of a gathering run under: the current one with the task's interrupt
// counter keeping turns. The current one itself when its counter keeps them already, None outside a graph task
// (nothing there can ask).
py::object turn_keeping_config();

// The index of the task's next interrupt() call, once every member before the current one has ended.
py::object count_question_in_turn(py::handle counter);

// Ends the member of `turn`, at a question or not: records how, wakes the members waiting in its gathering and
// restores the turn it replaced.
void end_member(py::handle turn, bool at_question, py::handle asking_token);

// Runs one member of a gathering in its turn (next_member_turn): awaits `attempt`, inside one permit of
// `semaphore` when it is set (holding_permit), and while one asks out of turn, waits until the members before it
// have ended (holding no permit) and does the same with `again(*again_args)`, the member anew from its start with
// no nested calls counted; or, when one of them stopped at a question, stops with _AskedOutOfTurn (the node stops
// at that question first). The member is ended however it ends.
vp::Coro run_in_turn(py::object turn, py::object semaphore, py::object attempt, py::object again,
                     py::object again_args);

// Runs the members' awaitables at once (gather_all) with `config` (turn_keeping_config) as the run
// configuration: their tasks start with it, as they copy the context when they are made. None leaves the
// configuration as it is.
vp::Coro gather_members(py::object config, py::object members);

}  // namespace vorl::steps
