// The set of excluded step paths in dot notation ("parent.child"), with exact membership and
// the scoping of paths to a parent's children.
#include "native/bridge.hpp"

namespace {
namespace py = pybind11;

// Keeps a pydantic model around a set of dotted step paths, answers exact membership, and derives
// the narrower set that applies inside one parent step. Both ways of making a set, from a list and
// from a parent's scope, end in a call of the model class with keyword fields, so pydantic
// validates each. Scoping tests every stored path against the parent's text plus a dot and keeps
// what follows that prefix. Membership never looks at ancestors: excluding "load" does not make
// "load.parse" excluded.
bool starts_with(py::handle path, py::handle prefix) {
    if (PyUnicode_Check(path.ptr())) {
        // Direction -1 anchors the comparison at the start of the path. The answer is 1 for a
        // match, 0 for none and negative with a Python exception set.
        Py_ssize_t result = PyUnicode_Tailmatch(path.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (result < 0) {
            throw py::error_already_set();
        }
        return result == 1;
    }
    return vp::truthy(path.attr("startswith")(prefix));
}

py::object child_exclusions(py::handle self, py::handle parent_path, py::handle exclusion_set) {
    PyObject *formatted = PyObject_Format(parent_path.ptr(), VP_STR("").ptr());
    if (!formatted) {
        throw py::error_already_set();
    }
    // The dot belongs to the prefix so that parent "load" matches "load.parse" but not
    // "loader.parse".
    py::str prefix = py::reinterpret_steal<py::str>(formatted) + py::str(".");
    // Counted in code points, the unit a str slice uses. For "load." it is 5, so "load.parse.csv"
    // becomes "parse.csv".
    Py_ssize_t prefix_length = PyUnicode_GetLength(prefix.ptr());
    py::set child_paths;
    // Paths that are neither below the parent nor equal to it are dropped: with parent "load",
    // "save" leaves no trace in the result.
    for (py::handle path : self.attr(VP_STR("excluded_paths"))) {
        if (starts_with(path, prefix)) {
            child_paths.add(path[py::slice(prefix_length, PY_SSIZE_T_MAX, 1)]);
        } else if (py::reinterpret_borrow<py::object>(path).equal(parent_path)) {
            child_paths.add(VP_STR(""));
        }
    }
    py::dict fields;
    fields["excluded_paths"] = child_paths;
    // The class is the captured one, not the type of self, so a subclass instance also gets a
    // plain ExclusionSet back.
    return exclusion_set(**fields);
}

}  // namespace

VP_MODULE("vorl_pipeline.exclusions.exclusion_set", false) {
    module.doc() = "The set of excluded step paths in dot notation.";
    py::object base_model = VP_IMPORT("pydantic", "BaseModel");
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object bool_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type));
    py::object str_set = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PySet_Type))[str_type];
    py::object str_list = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyList_Type))[str_type];
    module.attr("BaseModel") = base_model;

    vp::ClassBuilder builder(module, "ExclusionSet", py::make_tuple(base_model));
    builder.doc("Step paths in dot notation that are excluded from a pipeline, compared as whole strings.")
        .annotate("excluded_paths", str_set)
        .def_classmethod(
            "from_list", vp::Signature("cls, paths").annotate("paths", str_list).returns(py::str("ExclusionSet")),
            [](py::handle cls, py::handle paths) {
                py::dict fields;
                // PySet_New makes a new set, so duplicates collapse and later changes to the
                // caller's list do not reach the model. An input that is not iterable or holds an
                // unhashable item fails here.
                PyObject *copy = PySet_New(paths.ptr());
                if (!copy) {
                    throw py::error_already_set();
                }
                fields["excluded_paths"] = py::reinterpret_steal<py::object>(copy);
                return cls(**fields);
            },
            {.doc = "An exclusion set of the given paths."});
    py::object cls = builder.build();

    // Plain methods are attached after class creation: a model's class body admits only fields and
    // the function types pydantic knows.
    std::string module_name = py::str(module.attr("__name__"));
    cls.attr("is_excluded") = vp::make_function(
        "is_excluded", "ExclusionSet.is_excluded", module_name,
        vp::Signature("self, path").annotate("path", str_type).returns(bool_type),
        [](py::handle self, py::handle path) {
            // A negative answer means the lookup itself raised, for instance on an unhashable
            // path, and must not be read as "not excluded".
            int found = PySequence_Contains(self.attr(VP_STR("excluded_paths")).ptr(), path.ptr());
            if (found < 0) {
                throw py::error_already_set();
            }
            return found == 1;
        },
        {.doc = "Whether the path is excluded (exact match)."});
    // The class exists by now, so it can serve as the return annotation and be captured;
    // from_list, declared before the build, has to name it by string.
    cls.attr("get_child_exclusions") = vp::make_function(
        "get_child_exclusions", "ExclusionSet.get_child_exclusions", module_name,
        vp::Signature("self, parent_path").annotate("parent_path", str_type).returns(cls),
        vp::Captures{cls},
        [](py::handle exclusion_set, py::handle self, py::handle parent_path) {
            return child_exclusions(self, parent_path, exclusion_set);
        },
        {.doc = "The exclusions of the children of `parent_path`, with that prefix cut off; the empty path "
                "stands for the parent itself."});
}
