// Graph edges between step nodes, and the search for steps that must not run in parallel branches.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/step_nesting.hpp"

#include <cctype>
#include <string>
#include <unordered_set>
#include <vector>

namespace vorl {

pybind11::object child_steps(pybind11::handle step) {
    namespace py = pybind11;
    // Neither can be here before its module is loaded: look them up, never import them.
    for (py::object own_graph : {vp::class_if_loaded("vorl_pipeline.steps.subgraph_step", "SubgraphStep"),
                                 vp::class_if_loaded("vorl_pipeline.pipeline.pipeline", "Pipeline")}) {
        if (own_graph && vp::isinstance(step, own_graph)) {
            return py::object();
        }
    }
    if (PyType_Check(step.ptr())) {
        return py::object();  // a step class given in place of a step: its method is no child list
    }
    PyObject *getter = nullptr;
    if (PyObject_GetOptionalAttr(step.ptr(), VP_STR("_get_child_steps").ptr(), &getter) < 0) {
        throw py::error_already_set();
    }
    if (!getter) {
        return py::object();
    }
    return py::reinterpret_steal<py::object>(getter)();
}

}  // namespace vorl

namespace {
namespace py = pybind11;
using vorl::child_steps;

[[noreturn]] void refuse_sources(py::handle sources) {
    vp::raise(vorl::errors::type_error(),
              "Edge sources must be a node name or a list or tuple of node names, got " +
                  vp::type_name(sources) +
                  ". Pass node names and retry.");
}

// A node that routes the run itself (it declares destinations) may take an edge out of it as one of its
// jumps: its step's `_edge_from` then gives None, or the node the edge leaves from instead.
py::object edge_source(py::handle graph, py::handle source, py::handle target, bool joined) {
    py::object nodes = py::getattr(graph, VP_STR("nodes"), py::none());
    PyObject *spec = PyDict_Check(nodes.ptr()) ? vp::dict_entry(nodes, source) : nullptr;
    if (!spec || !vp::truthy(py::getattr(spec, VP_STR("ends"), py::none()))) {
        return py::reinterpret_borrow<py::object>(source);
    }
    py::object owner = vorl::steps::node_owner(graph, source);
    py::object edge_from = owner.is_none() ? owner : py::getattr(owner, VP_STR("_edge_from"), py::none());
    if (edge_from.is_none()) {
        return py::reinterpret_borrow<py::object>(source);
    }
    return edge_from(graph, source, target, py::bool_(joined));
}

void create_edge(py::handle graph, py::handle sources, py::handle target) {
    py::object add_edge = graph.attr(VP_STR("add_edge"));
    if (PyUnicode_Check(sources.ptr())) {
        py::object source = edge_source(graph, sources, target, false);
        if (!source.is_none()) {
            add_edge(source, target);
        }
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
    const bool joined = non_start.size() > 1;
    py::list from;
    for (py::handle item : non_start) {
        py::object source = edge_source(graph, item, target, joined);
        if (!source.is_none()) {
            from.append(source);
        }
    }
    if (from.size() == 1) {
        add_edge(from[0], target);
    } else if (from.size() > 1) {
        add_edge(from, target);
    }
}

bool is_refused(py::handle step, py::handle refused_types) { return vp::isinstance(step, refused_types); }

std::string describe(py::handle step) {
    return "'" + std::string(py::str(step.attr(VP_STR("name")))) + "' (" +
           vp::type_name(step) + ")";
}

// A list of steps, or the children of a composite step, being searched; `segment` is
// what it adds to the branch path ("[<position>]" or ".<step name>").
struct Level {
    py::list items;
    py::object holder;
    std::string segment;
    size_t next = 0;
};

std::string holder_text(py::handle holder) {
    py::object name = PyList_Check(holder.ptr()) ? py::object(py::none()) : py::getattr(holder, "name", py::none());
    return name.is_none() ? "A branch list" : "Step '" + vp::safe_str(name) + "'";
}

[[noreturn]] void refuse_nesting(const std::string &message) {
    vp::raise(vorl::errors::value_error(), message);
}

// Searches `branch` iteratively, its path on the heap: a list or step met again on its own path is refused
// as a cycle, and nesting deeper than the pipeline's limit is refused too.
void check_branch(py::handle branch, const std::string &branch_name, py::handle refused_types, const std::string &path,
                  py::list &found) {
    if (is_refused(branch, refused_types)) {
        found.append(py::str(describe(branch) + " in branch '" + branch_name + path + "'"));
        return;
    }
    std::vector<Level> levels;
    std::unordered_set<PyObject *> on_path;
    // Enters a list (at `position` of the list around it) or the children of a step, when it has any.
    auto descend = [&](py::handle holder, const std::string &position) {
        const bool is_list = PyList_Check(holder.ptr());
        py::object items = is_list ? py::reinterpret_borrow<py::object>(holder) : child_steps(holder);
        if (!items) {
            return;
        }
        std::string segment = is_list ? position : "." + std::string(py::str(holder.attr(VP_STR("name"))));
        if (!on_path.insert(holder.ptr()).second) {
            refuse_nesting(holder_text(holder) +
                           " contains itself through its nested steps or pipelines. A step cannot be nested inside "
                           "itself; remove the cycle and retry.");
        }
        if (levels.size() >= vorl::kMaxStepLevels) {
            std::string where = holder_text(holder);
            where[0] = static_cast<char>(std::tolower(where[0]));
            refuse_nesting("The branches nest steps more than " + std::to_string(vorl::kMaxStepLevels) +
                           " levels deep (at " + where + "). Flatten the nesting and retry.");
        }
        levels.push_back({py::list(items), py::reinterpret_borrow<py::object>(holder), std::move(segment)});
    };
    descend(branch, path);
    if (!levels.empty() && !PyList_Check(branch.ptr())) {
        levels.back().segment = path + levels.back().segment;
    }
    while (!levels.empty()) {
        Level &level = levels.back();
        if (level.next == level.items.size()) {
            on_path.erase(level.holder.ptr());
            levels.pop_back();
            continue;
        }
        const size_t position = level.next++;
        py::object item = level.items[position];
        if (is_refused(item, refused_types)) {
            std::string branch_path = branch_name;
            for (const Level &outer : levels) {
                branch_path += outer.segment;
            }
            found.append(py::str(describe(item) + " at position " + std::to_string(position) + " in branch '" +
                                 branch_path + "'"));
        } else {
            descend(item, "[" + std::to_string(position) + "]");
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
    vp::Module::import("langgraph.graph");
    vp::def(module, "create_edge", "graph, sources, target", create_edge,
            {.doc = "Adds edges from `sources` (a node name, or a list or tuple of them; START included) to "
                    "`target`: one plain edge per single source, one fan-in edge for several."});
    vp::def(module, "check_non_parallelizable_steps", "branches, non_parallelizable_types",
            check_non_parallelizable_steps,
            {.doc = "Describes every step of the refused types found in the branches, nested lists and composite "
                    "steps included; a nested pipeline runs in a graph of its own and is not searched."});
    vp::def(module, "_check_branch_for_steps", "branch, branch_name, non_parallelizable_types, path=''",
            check_branch_for_steps);
}
