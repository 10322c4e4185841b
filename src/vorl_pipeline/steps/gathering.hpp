// The records of a gathering (the branches of a squashed parallel step, the items of a map-reduce step) and of
// the turn each of its members runs in. Plain tuples, read by position: a gathering is made once per run of its
// step and a turn once per member, so they cost next to nothing where no member asks or nests
// (asking_turn.hpp, nested_calls.hpp).
#pragma once

#include "native/bridge.hpp"

#include <cstddef>

namespace vorl::steps {
namespace py = pybind11;

inline constexpr const char *kAskingTurnModule = "vorl_pipeline.steps._asking_turn";

// The context variable holding the current member's turn, None outside a gathering.
inline py::handle asking_turn_var() { return VP_IMPORT(kAskingTurnModule, "_ASKING_TURN"); }
inline py::object current_turn() { return vp::context_value(asking_turn_var()); }

// A gathering: the state of each member, member by member in order (a MemberState); the futures of members
// waiting for one before them to end; the interrupt counter of the graph task it runs in, or None; the turn it
// was made in, or None; the scratchpad of that task, or None; the name prefix of its members' call records;
// their records by member index, each made when its member first calls a nested pipeline.
enum GatheringField : Py_ssize_t { kStates, kWaiters, kCounter, kEnclosing, kScratchpad, kScope, kRecords };

// A turn: its gathering, its member's index there, the member's key in the names of its nested calls.
enum TurnField : Py_ssize_t { kGathering, kIndex, kKey };

enum MemberState : long { kRunning, kEnded, kEndedAtQuestion };

inline py::object tuple_field(py::handle record, Py_ssize_t field) {
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(record.ptr(), field));
}

inline py::object turn_gathering(py::handle turn) { return tuple_field(turn, kGathering); }
inline size_t turn_index(py::handle turn) { return PyLong_AsSize_t(PyTuple_GET_ITEM(turn.ptr(), kIndex)); }
inline py::object turn_key(py::handle turn) { return tuple_field(turn, kKey); }

inline py::list member_states(py::handle gathering) { return tuple_field(gathering, kStates); }
inline py::list waiting_members(py::handle gathering) { return tuple_field(gathering, kWaiters); }
inline py::object gathering_counter(py::handle gathering) { return tuple_field(gathering, kCounter); }
inline py::object enclosing_turn(py::handle gathering) { return tuple_field(gathering, kEnclosing); }
inline py::object gathering_scratchpad(py::handle gathering) { return tuple_field(gathering, kScratchpad); }
inline py::object gathering_scope(py::handle gathering) { return tuple_field(gathering, kScope); }
inline py::dict member_records(py::handle gathering) { return tuple_field(gathering, kRecords); }

inline MemberState member_state(py::handle gathering, size_t index) {
    return static_cast<MemberState>(PyLong_AsLong(PyList_GET_ITEM(member_states(gathering).ptr(), index)));
}

}  // namespace vorl::steps
