// The order in which the branches of a squashed parallel step ask the run's caller their questions.
//
// The branches share one graph task, whose answers the graph library hands out by the order of the interrupt()
// calls made in it. So a branch asks only once the branches before its own, at every enclosing level, have
// ended. The order of the questions, and so which answer is whose, is then the same in every run of the node
// whatever the timing, after a restart too. Outside a squashed branch nothing waits.
#pragma once

#include "native/bridge.hpp"

#include <cstddef>

namespace vorl::steps {
namespace py = pybind11;

// The context variable holding the current branch's turn: (the enclosing turn or None, the end events of the
// branches, this branch's index); None outside a squashed branch.
inline py::handle asking_turn_var() { return VP_IMPORT("vorl_pipeline.steps.subgraph_step", "_ASKING_TURN"); }

// Waits until every branch before the current one, at every enclosing level, has ended.
inline vp::Coro wait_for_turn_to_ask() {
    vp::Local turn = asking_turn_var().attr("get")();
    vp::Local waiting;
    while (!turn.is_none()) {
        const size_t index = py::cast<size_t>(turn[py::int_(2)]);
        for (size_t earlier = 0; earlier < index; ++earlier) {
            waiting = turn[py::int_(1)][py::int_(earlier)].attr("wait")();
            co_await waiting;
        }
        turn = turn[py::int_(0)];
    }
    co_return py::none();
}

}  // namespace vorl::steps
