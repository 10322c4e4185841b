// What the members of a gathering (the branches of a squashed parallel step, the items of a map-reduce step)
// share in one graph task: the turn in which each may ask a question (asking_turn.hpp) and the record of the
// nested pipelines each calls (nested_calls.hpp).
#include "native/bridge.hpp"
#include "vorl_pipeline/steps/asking_turn.hpp"
#include "vorl_pipeline/steps/nested_calls.hpp"

namespace {
namespace py = pybind11;

void add_counter(vp::Module module) {
    vp::ClassBuilder counter(module, "_TurnKeepingCounter");
    counter
        .doc("A task's interrupt counter as the members of a gathering see it: it counts a question only in its "
             "member's turn.")
        .def("__init__", "self, counter",
             [](py::handle self, py::handle counter) { self.attr(VP_STR("_counter")) = counter; })
        .def("__call__", "self", [](py::handle self) { return vorl::steps::count_question_in_turn(self); });
    counter.build();
}

}  // namespace

VP_MODULE("vorl_pipeline.steps._asking_turn", false) {
    module.doc() =
        "The turns in which the members of a gathering ask their questions, and the nested calls they count.";
    const py::object &context_var = VP_IMPORT("contextvars", "ContextVar");
    module.attr("_ASKING_TURN") = context_var("vorl_pipeline_asking_turn", py::arg("default") = py::none());
    module.attr("_CALLS_IN_TASK") = context_var("vorl_pipeline_calls_in_task", py::arg("default") = py::none());
    vp::ClassBuilder out_of_turn(module, "_AskedOutOfTurn",
                                 py::make_tuple(VP_IMPORT("langgraph.errors", "GraphBubbleUp")));
    out_of_turn.doc("A question asked by a member of a gathering before the members ahead of it ended; the member "
                    "runs again in its turn, or stops when one ahead of it stopped at a question. Passes through steps "
                    "as an interrupt does.");
    out_of_turn.build();
    add_counter(module);
}
