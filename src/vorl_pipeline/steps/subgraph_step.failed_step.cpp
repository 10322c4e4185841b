// SubgraphStep's failed-step attribution: the nested step a failure came from, named in its error context.
#include "vorl_pipeline/steps/step_failure.hpp"
#include "vorl_pipeline/steps/subgraph_step.parts.hpp"

#include <string>

namespace vorl::steps::subgraph {
namespace {

// Returns the first match, in text order, that names a step of the nested pipeline, or None. A
// match naming something else is passed over: with a nested step draft, the text "Error in A
// 'outer': Error in B 'draft'" skips outer and gives draft.
py::object find_failed_step_in_error_message(py::handle pattern, py::handle self, py::handle error_message) {
    py::list steps = nested_steps(self);
    for (py::handle match : VP_IMPORT("re", "finditer")(pattern, error_message)) {
        py::object candidate = match.attr("group")(1);
        if (candidate.is_none()) {
            // Group 1 is None when the pattern's second alternative matched, which takes a
            // single-quoted name beginning with a double quote.
            candidate = match.attr("group")(2);
        }
        if (!vp::truthy(candidate)) {
            continue;
        }
        for (py::handle step : steps) {
            py::object name = step.attr(VP_STR("name"));
            if (name.equal(candidate)) {
                return name;
            }
        }
    }
    return py::none();
}

// Reads one level of explicit chaining: an error raised without "from" has no cause and gives
// None, whatever its context holds.
py::object find_failed_step_in_cause(py::handle self, py::handle exception) {
    py::object cause = exception.attr("__cause__");
    if (cause.is_none()) {
        return py::none();
    }
    return self.attr(VP_STR("_find_failed_step_in_error_message"))(py::str(vp::safe_str(cause, "")));
}

// The formatted traceback also includes chained causes and contexts, so this reaches names that
// the message and the direct cause lack.
py::object find_failed_step_in_traceback(py::handle self, py::handle exception) {
    py::object pieces = VP_IMPORT("traceback", "format_exception")(py::type::handle_of(exception), exception,
                                                                   exception.attr("__traceback__"));
    return self.attr(VP_STR("_find_failed_step_in_error_message"))(py::str("").attr("join")(pieces));
}

// The nested step the failure left (the error carries the steps it left); for an error raised outside
// any nested step, the step named by the error texts.
py::object find_failed_step(py::handle self, py::handle exception) {
    py::object child = failed_child(exception, nested_steps(self));
    if (!child.is_none()) {
        return child.attr(VP_STR("name"));
    }
    // The texts are searched from narrowest to widest, each only while nothing was found. The
    // traceback comes last because it prints a cause ahead of the error itself, so its first match
    // may belong to an older failure.
    py::object found = self.attr(VP_STR("_find_failed_step_in_error_message"))(py::str(vp::safe_str(exception, "")));
    if (found.is_none()) {
        found = self.attr(VP_STR("_find_failed_step_in_cause"))(exception);
    }
    if (found.is_none()) {
        found = self.attr(VP_STR("_find_failed_step_in_traceback"))(exception);
    }
    return found;
}

py::object get_error_context(py::handle self, py::handle exception, py::handle state) {
    py::object failed = self.attr(VP_STR("_find_failed_step"))(exception);
    // None and an empty name both read as "unknown", so the context line is never left blank.
    std::string failed_name = vp::truthy(failed) ? py::str(failed).cast<std::string>() : std::string("unknown");
    return error_context(self, exception, state, "Failed step: " + failed_name, "subgraph execution");
}

}  // namespace

// The captured pattern arrives ahead of self, so callers in Python pass the message alone.
void add_failed_step_members(vp::ClassBuilder &step, const py::object &error_step_pattern) {
    step.def("_find_failed_step_in_error_message", "self, error_message", vp::Captures{error_step_pattern},
             find_failed_step_in_error_message)
        .def("_find_failed_step_in_cause", "self, exception", find_failed_step_in_cause)
        .def("_find_failed_step_in_traceback", "self, exception", find_failed_step_in_traceback)
        .def("_find_failed_step", "self, exception", find_failed_step)
        .def("_get_error_context", "self, exception, state", get_error_context);
}

}  // namespace vorl::steps::subgraph
