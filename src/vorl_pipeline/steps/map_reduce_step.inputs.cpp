// MapReduceStep members: the argument dictionaries of its map calls, list and tuple inputs fanned out by
// position.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/map_reduce_step.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

#include <vector>

namespace vorl::steps::map_reduce {
namespace {
namespace py = pybind11;

// Turns the step's resolved inputs into one argument dictionary per map call. Grouped lookup keys
// are checked first, so a missing one raises a key error before any input is resolved. List and
// tuple values are then spread by position, and the other values are repeated in each dictionary.
// The members reach each other through `self`, so a replacement on the class or the instance takes
// effect.
void validate_grouped_lookup_inputs(py::handle self, py::handle state, py::handle runtime) {
    py::list missing =
        self.attr(VP_STR("_collect_missing_lookup_keys"))(state, runtime, py::arg("grouped_only") = true);
    if (!missing.empty()) {
        vp::raise(vorl::errors::key_error(),
                  "Missing grouped input keys in state/config: " + vorl::steps::quoted_list(missing) +
                      ". Add these keys to the state or config and retry.");
    }
}

// The argument dictionaries of the map calls: list and tuple values (not wrapped in a Group) fan out
// by position, every other value goes whole into each item.
py::object prepare_mapped_inputs_for_each_item(py::handle self, py::handle state, py::handle runtime) {
    self.attr(VP_STR("_validate_grouped_lookup_inputs"))(state, runtime);
    py::dict resolved = self.attr(VP_STR("_prepare_inputs"))(state, runtime);
    py::object input_map = self.attr(VP_STR("input_map"));
    py::handle group = VP_IMPORT("vorl_pipeline.types", "Group");
    py::list fan_out;
    std::vector<size_t> lengths;
    for (auto [argument, value] : resolved) {
        // Subclasses of list and tuple count too; a string, set or generator is not spread and
        // goes whole into each call.
        const bool sequence = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
        if (sequence && !vp::isinstance(input_map[argument], group)) {
            fan_out.append(argument);
            lengths.push_back(py::len(value));
        }
    }
    py::list items;
    if (fan_out.empty()) {
        // With nothing to spread there is exactly one map call, and it gets the resolved
        // dictionary itself.
        items.append(resolved);
        return items;
    }
    for (size_t length : lengths) {
        // Lengths 3, 3, 2 fail at the third, and the message lists all three.
        if (length != lengths.front()) {
            py::list found;
            for (size_t each : lengths) {
                found.append(each);
            }
            vp::raise(vorl::errors::value_error(),
                      "All fan-out iterable inputs must have the same length. Found lengths: " + vp::safe_repr(found) +
                          ". Pass iterables of equal length and retry.");
        }
    }
    // `front()` is valid because an empty `fan_out` has returned above. Inputs {q: [a, b], k: 5}
    // give {q: a, k: 5} and {q: b, k: 5}; lists of length 0 give no items and so no map calls.
    for (size_t position = 0; position < lengths.front(); ++position) {
        py::dict item;
        for (auto [argument, value] : resolved) {
            // A value that is not spread is the same object in each item, so a map call that
            // changes it in place changes it for the others.
            item[argument] = vorl::steps::contains(fan_out, argument) ? py::object(value[py::int_(position)])
                                                                      : py::reinterpret_borrow<py::object>(value);
        }
        items.append(item);
    }
    return items;
}

}  // namespace

void add_inputs_members(vp::ClassBuilder &step) {
    step.def("_prepare_mapped_inputs_for_each_item", "self, state, runtime", prepare_mapped_inputs_for_each_item)
        .def("_validate_grouped_lookup_inputs", "self, state, runtime", validate_grouped_lookup_inputs);
}

}  // namespace vorl::steps::map_reduce
