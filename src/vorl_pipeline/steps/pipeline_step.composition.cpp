// Part of vorl_pipeline.steps.pipeline_step: the composition operators, which make a pipeline of steps.
#include "vorl_pipeline/steps/pipeline_step.parts.hpp"

#include <initializer_list>

namespace vorl::steps {
namespace {

// Turns a step and another operand into a new pipeline, for the Python operators |, << and >>.
// Each operator tries the step case first, then the pipeline case, and answers NotImplemented for
// anything else. Two steps go straight into a new list of steps, while shifts with a pipeline
// leave the joining to the pipeline's own `__lshift__`.
bool is_step(py::handle value) { return vp::isinstance(value, step_class); }

const py::object &pipeline_class() { return VP_IMPORT("vorl_pipeline.pipeline.pipeline", "Pipeline"); }

bool is_pipeline(py::handle value) { return vp::isinstance(value, pipeline_class()); }

py::object pipeline_of(py::list steps) { return pipeline_class()(steps); }

py::object pipeline_of(py::list steps, py::handle state_type) {
    return pipeline_class()(steps, py::arg("state_type") = state_type);
}

py::list step_list(std::initializer_list<py::handle> steps) {
    py::list out;
    for (py::handle step : steps) {
        out.append(step);
    }
    return out;
}

py::object bar(py::handle self, py::handle other) {
    if (is_step(other)) {
        return pipeline_of(step_list({self, other}));
    }
    if (!is_pipeline(other)) {
        // Python then tries the other operand's reflected operator, and raises TypeError if that
        // gives no answer either.
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    py::list steps = step_list({self});
    // The other pipeline's steps are copied one by one, so a | Pipeline([b, c]) holds a, b, c and
    // not a nested pipeline.
    for (py::handle step : other.attr("steps")) {
        steps.append(step);
    }
    return pipeline_of(steps, other.attr("state_type"));
}

py::object left_shift(py::handle self, py::handle other) {
    if (is_step(other)) {
        return pipeline_of(step_list({self, other}));
    }
    if (!is_pipeline(other)) {
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    // `__lshift__` is the pipeline's method, so the step is first wrapped alone, with the other's
    // state type.
    py::object own = pipeline_of(step_list({self}), other.attr("state_type"));
    return own.attr("__lshift__")(other);
}

py::object right_shift(py::handle self, py::handle other) {
    if (is_step(other)) {
        // The operands swap places: a >> b lists b before a.
        return pipeline_of(step_list({other, self}));
    }
    if (!is_pipeline(other)) {
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    py::object own = pipeline_of(step_list({self}), other.attr("state_type"));
    return other.attr("__lshift__")(own);
}


}  // namespace

void add_composition_members(vp::ClassBuilder &step) {
    step.def("__or__", "self, other", bar, {.doc = "self | other: a new pipeline of this step and the other."})
        .def("__lshift__", "self, other", left_shift,
             {.doc = "self << other: a new pipeline running this step, then the other."})
        .def("__rshift__", "self, other", right_shift,
             {.doc = "self >> other: a new pipeline running the other, then this step."});
}

}  // namespace vorl::steps
