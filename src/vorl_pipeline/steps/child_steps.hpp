// What a composite step that runs its children as they are derives from them: the keys it may write
// and its exclusions.
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps {
namespace py = pybind11;

// `keys` together with every key the children may write; None when a child does not declare its keys.
inline py::object with_child_output_keys(py::set keys, py::handle children) {
    for (py::handle child : children) {
        py::object child_keys = child.attr(VP_STR("output_state_keys"));
        if (child_keys.is_none()) {
            return py::none();
        }
        keys.attr("update")(child_keys);
    }
    return keys;
}

// Excludes the step by its own name and hands the same set to each child, which is excluded by its
// own name in turn.
inline void apply_exclusions_with_children(py::handle step, py::handle exclusions, py::handle children) {
    step.attr(VP_STR("is_excluded")) = exclusions.attr(VP_STR("is_excluded"))(step.attr(VP_STR("name")));
    for (py::handle child : children) {
        child.attr(VP_STR("apply_exclusions"))(exclusions);
    }
}

}  // namespace vorl::steps
