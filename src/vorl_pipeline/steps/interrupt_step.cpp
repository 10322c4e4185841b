// InterruptStep: suspends the run for human input and maps the resume value into the state.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/asking_turn.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/steps/step_types.hpp"

namespace {
namespace py = pybind11;
using vp::Coro;

void init(py::handle self, py::handle name, py::handle message, py::handle resume_value_map, const py::dict &kwargs) {
    vorl::steps::init_uncached_step(
        self, name, kwargs, "InterruptStep inherently cannot be cached since it halts execution. Do not pass `cache`.");
    self.attr(VP_STR("message")) = message;
    self.attr(VP_STR("resume_value_map")) = resume_value_map;
}

// The update for a resume value: nothing, the whole value under one key, or the listed keys it holds.
py::object map_resume_value(py::handle resume_value_map, py::handle value) {
    if (resume_value_map.is_none()) {
        return py::none();
    }
    py::dict update;
    if (!PyList_Check(resume_value_map.ptr())) {
        update[resume_value_map] = value;
        return update;
    }
    if (!PyDict_Check(value.ptr())) {
        vp::raise(vorl::errors::type_error(),
                  "Expected resume value to be a dict when resume_value_map is a list, got a different type. Pass a "
                  "dict as the resume value and retry.");
    }
    for (py::handle key : resume_value_map) {
        if (vorl::steps::contains(value, key)) {
            update[key] = value[key];
        }
    }
    return update;
}

// In a squashed parallel branch the question waits for its turn, so the answers of the node reach their own
// branches.
Coro execute(py::object self, py::object state, py::object runtime, py::object config) {
    Coro turn = vorl::steps::wait_for_turn_to_ask();
    co_await std::move(turn);
    py::object value = VP_IMPORT("langgraph.types", "interrupt")(self.attr(VP_STR("message")));
    co_return map_resume_value(self.attr(VP_STR("resume_value_map")), value);
}

// The node runs execute bare: no span, no debug lines, no error handler, so the graph library's
// interrupt reaches the graph runner unchanged.
Coro node_func(py::object self, py::object state, py::object runtime, py::object config) {
    py::object running = self.attr(VP_STR("execute"))(state, runtime, config);
    co_return co_await running;
}

py::object output_state_keys(py::handle self) {
    py::object resume_value_map = self.attr(VP_STR("resume_value_map"));
    if (PyUnicode_Check(resume_value_map.ptr())) {
        py::set keys;
        keys.add(resume_value_map);
        return keys;
    }
    return PyList_Check(resume_value_map.ptr()) ? py::set(resume_value_map) : py::set();
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.interrupt_step", false) {
    module.doc() = "The step that suspends a run for human input.";
    py::object base = vp::Module::import("vorl_pipeline.steps.pipeline_step").attr("BasePipelineStep");
    const vp::TypeNames types = vorl::steps::step_types();
    vp::ClassBuilder step(module, "InterruptStep", py::make_tuple(base));
    step.doc("Suspends a checkpointed run with `message` as the interrupt payload; when the run is resumed, writes "
             "the resume value to the state key of `resume_value_map`, or copies the listed keys out of a dict "
             "resume value. Cannot be cached.")
        .annotate("message", "str | dict[str, Any]")
        .annotate("resume_value_map", "str | list[str] | None")
        .def("__init__",
             vorl::steps::constructor_signature("self, name, message='Pipeline interrupted.', resume_value_map=None, "
                                                "**kwargs")
                 .annotate("message", types("str | dict[str, Any]"))
                 .annotate("resume_value_map", types("str | list[str] | None")),
             init)
        .def_async("execute", "self, state, runtime, config=None", execute,
                   {.doc = "Interrupts the run; on resume returns the update mapped from the resume value."})
        .def_async("_node_func", "self, state, runtime, config=None", node_func,
                   {.doc = "Runs execute without span, debug lines or error handler."})
        .def_property("output_state_keys", [](py::handle self) { return output_state_keys(self); },
                      {.doc = "The keys the resume value is written to."});
    step.build();
}
