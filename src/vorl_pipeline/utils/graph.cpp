// Graph edges between step nodes, and the search for steps that must not run in parallel branches.
#include "native/bridge.hpp"

#include <string>

namespace {
namespace py = pybind11;

[[noreturn]] void refuse_sources(py::handle sources) {
    vp::raise(VP_IMPORT("vorl_pipeline.exceptions", "PipelineTypeError"),
              "Edge sources must be a node name or a list or tuple of node names, got " +
                  vp::safe_str(py::type::handle_of(sources).attr("__name__")) +
                  ". Pass node names and retry.");
}

void create_edge(py::handle graph, py::handle sources, py::handle target) {
    py::object add_edge = graph.attr(VP_STR("add_edge"));
    if (PyUnicode_Check(sources.ptr())) {
        add_edge(sources, target);
        return;
    }
    if (!PyList_Check(sources.ptr()) && !PyTuple_Check(sources.ptr())) {
        refuse_sources(sources);
    }
    py::handle start = VP_IMPORT("langgraph.graph", "START");
    py::sequence items = py::reinterpret_borrow<py::sequence>(sources);
    py::list non_start;
    bool has_start = false;
    for (py::handle item : items) {
        if (!PyUnicode_Check(item.ptr())) {
            refuse_sources(item);
        }
        if (item.equal(start)) {
            has_start = true;
        } else {
            non_start.append(item);
        }
    }
    if (has_start) {
        add_edge(start, target);
    }
    if (non_start.size() == 1) {
        add_edge(non_start[0], target);
    } else if (non_start.size() > 1) {
        add_edge(non_start, target);
    }
}

bool is_refused(py::handle step, py::handle refused_types) { return vp::isinstance(step, refused_types); }

std::string describe(py::handle step) {
    return "'" + std::string(py::str(step.attr(VP_STR("name")))) + "' (" +
           std::string(py::str(py::type::handle_of(step).attr("__name__"))) + ")";
}

// The steps inside `step`: a composite step's children, a nested pipeline's steps; null for other values.
py::object child_steps(py::handle step) {
    PyObject *getter = nullptr;
    if (PyObject_GetOptionalAttr(step.ptr(), VP_STR("_get_child_steps").ptr(), &getter) < 0) {
        throw py::error_already_set();
    }
    if (getter) {
        return py::reinterpret_steal<py::object>(getter)();
    }
    // A pipeline can only be here once its module is loaded: look it up, never import it.
    py::object pipeline_class = vp::class_if_loaded("vorl_pipeline.pipeline.pipeline", "Pipeline");
    if (!pipeline_class || !vp::isinstance(step, pipeline_class)) {
        return py::object();
    }
    return step.attr(VP_STR("steps"));
}

void check_branch(py::handle branch, const std::string &branch_name, py::handle refused_types, const std::string &path,
                  py::list &found);

// Searches the steps inside a composite step or nested pipeline as the list at `<path>.<name>`.
void check_children(py::handle step, const std::string &branch_name, py::handle refused_types,
                    const std::string &path, py::list &found) {
    py::object children = child_steps(step);
    if (children) {
        check_branch(children, branch_name, refused_types, path + "." + std::string(py::str(step.attr(VP_STR("name")))),
                     found);
    }
}

void check_branch(py::handle branch, const std::string &branch_name, py::handle refused_types, const std::string &path,
                  py::list &found) {
    const std::string branch_path = branch_name + path;
    if (is_refused(branch, refused_types)) {
        found.append(py::str(describe(branch) + " in branch '" + branch_path + "'"));
        return;
    }
    if (!PyList_Check(branch.ptr())) {
        check_children(branch, branch_name, refused_types, path, found);
        return;
    }
    py::list items = py::reinterpret_borrow<py::list>(branch);
    for (size_t position = 0; position < items.size(); ++position) {
        py::handle item = items[position];
        if (is_refused(item, refused_types)) {
            found.append(py::str(describe(item) + " at position " + std::to_string(position) + " in branch '" +
                                 branch_path + "'"));
        } else if (PyList_Check(item.ptr())) {
            check_branch(item, branch_name, refused_types, path + "[" + std::to_string(position) + "]", found);
        } else {
            check_children(item, branch_name, refused_types, path, found);
        }
    }
}

py::list check_branch_for_steps(py::handle branch, py::handle branch_name, py::handle non_parallelizable_types,
                                py::handle path) {
    py::list found;
    check_branch(branch, py::str(branch_name), non_parallelizable_types, py::str(path), found);
    return found;
}

py::list check_non_parallelizable_steps(py::handle branches, py::handle non_parallelizable_types) {
    py::list found;
    for (py::handle pair : branches.attr("items")()) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(pair);
        check_branch(entry[1], py::str(entry[0]), non_parallelizable_types, "", found);
    }
    return found;
}

}  // namespace

VP_MODULE("vorl_pipeline.utils.graph", false) {
    module.doc() = "Graph edge helper and parallel-safety checks.";
    py::module_::import("langgraph.graph");
    vp::def(module, "create_edge", "graph, sources, target", create_edge,
            {.doc = "Adds edges from `sources` (a node name, or a list or tuple of them; START included) to "
                    "`target`: one plain edge per single source, one fan-in edge for several."});
    vp::def(module, "check_non_parallelizable_steps", "branches, non_parallelizable_types",
            check_non_parallelizable_steps,
            {.doc = "Describes every step of the refused types found in the branches, nested lists and composite "
                    "steps included."});
    vp::def(module, "_check_branch_for_steps", "branch, branch_name, non_parallelizable_types, path=''",
            check_branch_for_steps);
}
