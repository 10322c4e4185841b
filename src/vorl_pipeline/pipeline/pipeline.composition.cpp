// Pipeline members: the composition operators, `|` (concatenate), `<<` (include a step or nest a pipeline) and
// `>>` (nest this pipeline into the other operand).
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"

namespace vorl::pipeline {
namespace {

// The keys a state type declares: a data model's fields, else its annotation table (a typed
// dictionary's holds the keys of its bases too).
py::list declared_keys(py::handle state_type) {
    py::handle base_model = VP_IMPORT("pydantic", "BaseModel");
    if (is_class_of(state_type, base_model)) {
        return copy_list(state_type.attr("model_fields"));
    }
    return copy_list(py::getattr(state_type, "__annotations__", py::dict()));
}

// The left operand's list is copied first, so neither pipeline's own step list changes, though the
// step objects are shared with the result. Steps [a, b] with a pipeline of [c, d] give [a, b, c,
// d]; with a single step c they give [a, b, c].
py::list concat_steps(py::handle steps, py::handle tail) {
    py::list out = copy_list(steps);
    if (is_pipeline(tail)) {
        for (py::handle step : tail.attr("steps")) {
            out.append(step);
        }
    } else {
        out.append(tail);
    }
    return out;
}

// Returning NotImplemented, not raising, lets Python try the other operand's reflected operator
// before it raises its own TypeError.
py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

py::object pipe(py::handle self, py::handle other) {
    if (is_pipeline(other)) {
        // State types are compared by identity, so two separately defined types with the same keys
        // are refused.
        if (!self.attr("state_type").is(other.attr("state_type"))) {
            vp::raise(value_error(),
                      "Cannot combine pipelines with different state types. Use pipelines that share the same "
                      "state type.");
        }
    } else if (!is_step(other)) {
        return not_implemented();
    }
    // Just the steps and state type carry over; recursion limit, name and other settings of both
    // operands are left behind.
    return new_pipeline(concat_steps(self.attr("steps"), other), self.attr("state_type"));
}

py::object left_shift(py::handle self, py::handle other) {
    py::object state_type = self.attr("state_type");
    if (is_step(other)) {
        return new_pipeline(concat_steps(self.attr("steps"), other), state_type, self.attr("recursion_limit"),
                            self.attr("name"));
    }
    if (!is_pipeline(other)) {
        return not_implemented();
    }
    py::set parent_keys(declared_keys(state_type));
    py::dict input_map;
    for (py::handle key : declared_keys(other.attr("state_type"))) {
        // Only keys both state types declare are wired, each to itself: parent {query, context}
        // and child {query, answer} give {query: query}.
        if (parent_keys.contains(key)) {
            input_map[key] = key;
        }
    }
    // The same mapping serves both directions; the deep copy gives the step two separate dicts, so
    // a change to one cannot reach the other.
    py::object subgraph_step =
        subgraph_factory()(other, py::arg("output_state_map") = VP_IMPORT("copy", "deepcopy")(input_map),
                           py::arg("input_map") = input_map, py::arg("name") = other.attr("name"));
    py::list steps = copy_list(self.attr("steps"));
    steps.append(subgraph_step);
    return new_pipeline(steps, state_type, self.attr("recursion_limit"), self.attr("name"));
}

py::object right_shift(py::handle self, py::handle other) {
    if (is_step(other)) {
        py::list steps;
        steps.append(other);
        // For `p >> s` the step goes first and p is nested after it, giving [s, subgraph of p]
        // with p's state type and recursion limit but not its name.
        py::object intermediate = new_pipeline(steps, self.attr("state_type"), self.attr("recursion_limit"));
        return intermediate.attr("__lshift__")(self);
    }
    if (!is_pipeline(other)) {
        return not_implemented();
    }
    // The result takes its state type, recursion limit and name from the right operand, which is
    // the parent here.
    return other.attr("__lshift__")(self);
}

}  // namespace

void add_composition_members(vp::ClassBuilder &pipeline) {
    pipeline.def("__or__", "self, other", pipe)
        .def("__lshift__", "self, other", left_shift)
        .def("__rshift__", "self, other", right_shift);
}

}  // namespace vorl::pipeline
