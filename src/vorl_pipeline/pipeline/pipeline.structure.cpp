// The shape of a pipeline's steps: one walk over its steps, the children of composite steps and the steps of
// nested pipelines that refuses cycles, runaway depth and graph nodes claimed twice (one step in two places, two
// steps under one name), and finds interrupt steps. What it finds is kept per pipeline, so a pipeline nested in
// another is walked once, not once per enclosing level.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorl::pipeline {
namespace {

// Any change of a step list moves this on, so every walk recorded before it is walked again when next used:
// a nested pipeline's record holds only while no step list anywhere has changed.
std::uint64_t g_structure_epoch = 0;


enum class Kind { Pipeline, Step, Group };

struct Node {
    Node(py::handle node, Kind node_kind, size_t node_level)
        : object(py::reinterpret_borrow<py::object>(node)), kind(node_kind), level(node_level) {}

    py::object object;
    Kind kind;
    size_t level;  // step levels above it, this one included
    py::list children;
    size_t next = 0;
    size_t below = 0;  // step levels under it
    bool interrupt = false;
    bool nests = false;  // holds a nested pipeline
    bool inline_children = false;  // its children run inside its own node, never as graph nodes
};

struct Finding {
    size_t below;
    bool interrupt;
    bool nests;
};

bool same_steps(py::handle snapshot, py::handle steps) {
    if (!PyTuple_Check(snapshot.ptr()) || !PyList_Check(steps.ptr()) ||
        PyTuple_GET_SIZE(snapshot.ptr()) != PyList_GET_SIZE(steps.ptr())) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(snapshot.ptr()); ++i) {
        if (PyTuple_GET_ITEM(snapshot.ptr(), i) != PyList_GET_ITEM(steps.ptr(), i)) {
            return false;
        }
    }
    return true;
}

py::tuple snapshot_of(py::handle steps) { return py::tuple(py::reinterpret_borrow<py::object>(steps)); }

// A pipeline's recorded walk, kept in its `_step_structure` attribute as a tuple of these fields.
enum RecordField : Py_ssize_t { kRecordEpoch, kRecordSteps, kRecordInterrupt, kRecordBelow, kRecordNests };

py::handle record_field(py::handle record, RecordField field) { return PyTuple_GET_ITEM(record.ptr(), field); }

py::object make_record(py::handle steps, const Finding &found) {
    return py::make_tuple(py::int_(g_structure_epoch), snapshot_of(steps), py::bool_(found.interrupt),
                          py::int_(found.below), py::bool_(found.nests));
}

Finding finding_of(py::handle record) {
    return Finding{py::cast<size_t>(record_field(record, kRecordBelow)),
                   record_field(record, kRecordInterrupt).ptr() == Py_True,
                   record_field(record, kRecordNests).ptr() == Py_True};
}

// The recorded walk of `pipeline` while it still describes it.
py::object recorded(py::handle pipeline, py::handle steps = py::handle()) {
    py::object record = pipeline.attr(VP_STR("_step_structure"));
    if (!PyTuple_Check(record.ptr()) ||
        PyLong_AsUnsignedLongLong(record_field(record, kRecordEpoch).ptr()) != g_structure_epoch) {
        return py::none();
    }
    py::object current = steps ? py::reinterpret_borrow<py::object>(steps) : py::object(pipeline.attr(VP_STR("steps")));
    return same_steps(record_field(record, kRecordSteps), current) ? record : py::object(py::none());
}

std::string step_name(py::handle step) {
    py::object name = py::getattr(step, "name", py::none());
    return vp::safe_str(name.is_none() ? py::handle(step) : py::handle(name));
}

// The innermost step on the walk's path, to name in a refusal.
std::string innermost_step(const std::vector<Node> &path) {
    for (auto node = path.rbegin(); node != path.rend(); ++node) {
        if (node->kind == Kind::Step) {
            return "Step '" + step_name(node->object) + "'";
        }
    }
    return "The step list";
}

[[noreturn]] void refuse_cycle(const std::vector<Node> &path) {
    refuse(innermost_step(path) +
           " contains itself through its nested steps or pipelines. A step cannot be nested inside itself; remove "
           "the cycle and retry.");
}

[[noreturn]] void refuse_depth(const std::vector<Node> &path) {
    std::string where = innermost_step(path);
    where[0] = static_cast<char>(std::tolower(where[0]));
    refuse("The pipeline's steps are nested more than " + std::to_string(kMaxStepLevels) + " levels deep (at " +
           where + "). Flatten the nesting and retry.");
}

// The steps of a branching step's branches, a branch held under several keys counted once: one branch
// value is one place, whichever keys route to it.
py::list distinct_branch_steps(py::handle step) {
    py::list steps;
    std::unordered_set<PyObject *> branches;
    for (py::handle branch : step.attr(VP_STR("branches")).attr("values")()) {
        if (!branches.insert(branch.ptr()).second) {
            continue;
        }
        if (PyList_Check(branch.ptr())) {
            for (py::handle item : branch) {
                steps.append(item);
            }
        } else {
            steps.append(branch);
        }
    }
    return steps;
}

// Whether `branch`, one step or a list of steps, holds `step` itself.
bool branch_holds(py::handle branch, py::handle step) {
    if (!PyList_Check(branch.ptr())) {
        return branch.is(step);
    }
    for (py::handle item : branch) {
        if (item.is(step)) {
            return true;
        }
    }
    return false;
}

// A no-op a branching step put in place of an excluded branch: its wiring names it apart from the graph's nodes.
bool stands_in_for_excluded_branch(py::handle parent, py::handle step) {
    if (!vp::isinstance(step, VP_IMPORT("vorl_pipeline.steps.no_op_step", "NoOpStep")) ||
        !vp::isinstance(parent, VP_IMPORT("vorl_pipeline.steps.branching_step", "BranchingStep"))) {
        return false;
    }
    for (py::handle branch : parent.attr(VP_STR("_original_branches")).attr("values")()) {
        if (branch_holds(branch, step)) {
            return false;  // a no-op the caller placed
        }
    }
    return true;
}

bool runs_children_inline(py::handle step) {
    if (vp::isinstance(step, VP_IMPORT("vorl_pipeline.steps.try_catch_step", "TryCatchStep"))) {
        return true;
    }
    return vp::isinstance(step, VP_IMPORT("vorl_pipeline.steps.parallel_step", "ParallelStep")) &&
           vp::truthy(step.attr(VP_STR("squash")));
}

// The name of the node that `step`'s wiring adds to its graph beside its own (where its branches join, its
// loop condition, its merger), or an empty text.
std::string helper_node_name(py::handle step) {
    const char *suffix = nullptr;
    if (vp::isinstance(step, VP_IMPORT("vorl_pipeline.steps.conditional_step", "ConditionalStep"))) {
        suffix = "__merge";
    } else if (vp::isinstance(step, VP_IMPORT("vorl_pipeline.steps.while_do_step", "WhileDoStep"))) {
        suffix = "__loop_condition";
    } else if (vp::isinstance(step, VP_IMPORT("vorl_pipeline.steps.parallel_step", "ParallelStep")) &&
               !vp::truthy(step.attr(VP_STR("squash")))) {
        suffix = "_merger";
    }
    return suffix ? step_name(step) + suffix : std::string();
}

[[noreturn]] void refuse_helper_node_name(py::handle step, py::handle maker) {
    refuse("Step name '" + step_name(step) + "' is the name of a node that step '" + step_name(maker) +
           "' adds to the graph. Give the step another name and retry.");
}

[[noreturn]] void refuse_second_place(py::handle step) {
    refuse("Step '" + step_name(step) +
           "' stands in two places of the pipeline. A step object can stand in one place only; give each place a "
           "step of its own, with its own name, and retry.");
}

// Steps that move the run by graph jumps, which a step running its children inline cannot make.
bool routes_through_graph(py::handle step) {
    return vp::isinstance(step, VP_IMPORT("vorl_pipeline.steps.while_do_step", "WhileDoStep")) ||
           vp::isinstance(step, VP_IMPORT("vorl_pipeline.steps.goto_step", "GoToStep"));
}

[[noreturn]] void refuse_inline_routing(py::handle step, const std::vector<Node> &path) {
    std::string holder = "its enclosing step";
    for (auto node = path.rbegin(); node != path.rend(); ++node) {
        if (node->inline_children) {
            holder = "'" + step_name(node->object) + "'";
            break;
        }
    }
    refuse("Step '" + step_name(step) + "' (" + vp::type_name(step) +
           ") moves the run by graph jumps, but " + holder +
           " runs its steps inside its own node, where no jump can happen. Place the step outside " + holder +
           ", or inside a nested pipeline (SubgraphStep), and retry.");
}

void enter(Node &node) {
    switch (node.kind) {
        case Kind::Pipeline:
            node.children = py::list(node.object.attr(VP_STR("steps")));
            break;
        case Kind::Group:
            node.children = py::list(node.object);
            break;
        case Kind::Step: {
            node.interrupt = vp::isinstance(node.object, VP_IMPORT("vorl_pipeline.steps.interrupt_step", "InterruptStep"));
            if (vp::isinstance(node.object, VP_IMPORT("vorl_pipeline.steps.subgraph_step", "SubgraphStep"))) {
                py::object nested = py::getattr(node.object, "subgraph", py::none());
                if (is_pipeline(nested)) {
                    node.children.append(nested);
                    break;
                }
            }
            if (vp::isinstance(node.object, VP_IMPORT("vorl_pipeline.steps.branching_step", "BranchingStep"))) {
                node.children = distinct_branch_steps(node.object);
            } else if (vp::isinstance(node.object, VP_IMPORT("vorl_pipeline.steps.composite_step", "BaseCompositeStep"))) {
                node.children = py::list(node.object.attr("_get_child_steps")());
            }
            node.inline_children = runs_children_inline(node.object);
            break;
        }
    }
}

Kind kind_of(py::handle object) {
    if (PyList_Check(object.ptr()) || PyTuple_Check(object.ptr())) {
        return Kind::Group;
    }
    return is_pipeline(object) ? Kind::Pipeline : Kind::Step;
}

// Walks `root` (a pipeline whose record is stale) and records what it finds for it and for every nested
// pipeline it walks.
Finding walk(py::handle root) {
    std::vector<Node> path;
    std::unordered_set<PyObject *> on_path;
    std::unordered_map<PyObject *, Finding> done;
    std::vector<py::object> keep_alive;  // what `done` is keyed by
    // The step wired as a node of a graph, by the pipeline whose graph holds it and the step's name.
    std::map<std::pair<PyObject *, std::string>, py::object> placed;
    std::vector<PyObject *> scopes;  // the pipelines on the path
    std::vector<size_t> outer_inline_depths;  // inline_depth where each of them was entered
    size_t inline_depth = 0;  // nodes between the innermost pipeline and here whose children run inline

    auto push = [&](py::handle object, Kind kind, size_t level) {
        path.emplace_back(object, kind, level);
        on_path.insert(object.ptr());
        enter(path.back());
        if (kind == Kind::Pipeline) {
            scopes.push_back(object.ptr());
            outer_inline_depths.push_back(inline_depth);
            inline_depth = 0;  // a nested pipeline's steps are nodes of its own graph
        }
        inline_depth += path.back().inline_children ? 1 : 0;
    };
    // A step wired as a node may stand once in its pipeline's graph, under a name no other step of that graph
    // has; inline runs may share one. The first misplaced step is refused once the walk is over, so a cycle is
    // named as such.
    py::object misplaced;
    bool shares_name = false;  // with another step; else it stands in two places
    // The nodes steps add beside their own, by graph and name, with the step adding each; the first step
    // named like one is refused once the walk is over, as above.
    std::map<std::pair<PyObject *, std::string>, py::object> helpers;
    py::object helper_named, helper_maker;
    auto note_helper_clash = [&](py::handle step, py::handle maker) {
        if (!helper_named) {
            helper_named = py::reinterpret_borrow<py::object>(step);
            helper_maker = py::reinterpret_borrow<py::object>(maker);
        }
    };
    auto place = [&](py::handle step, py::handle parent) {
        if (inline_depth > 0) {
            if (routes_through_graph(step)) {
                refuse_inline_routing(step, path);
            }
            return;
        }
        if (stands_in_for_excluded_branch(parent, step)) {
            return;
        }
        auto [slot, added] =
            placed.try_emplace({scopes.back(), step_name(step)}, py::reinterpret_borrow<py::object>(step));
        if (!added && !misplaced) {
            misplaced = py::reinterpret_borrow<py::object>(step);
            shares_name = !slot->second.is(step);
        }
        if (auto helper = helpers.find({scopes.back(), step_name(step)}); helper != helpers.end()) {
            note_helper_clash(step, helper->second);
        }
        if (std::string helper_name = helper_node_name(step); !helper_name.empty()) {
            if (auto named = placed.find({scopes.back(), helper_name}); named != placed.end()) {
                note_helper_clash(named->second, step);
            }
            helpers.try_emplace({scopes.back(), helper_name}, py::reinterpret_borrow<py::object>(step));
        }
    };
    push(root, Kind::Pipeline, 0);
    for (;;) {
        Node &top = path.back();
        if (top.next < py::len(top.children)) {
            py::object child = top.children[top.next++];
            if (on_path.count(child.ptr())) {
                refuse_cycle(path);
            }
            Kind kind = kind_of(child);
            if (kind == Kind::Step) {
                place(child, top.object);
            }
            size_t level = top.level + (kind == Kind::Pipeline ? 0 : 1);
            Finding found{0, false, false};
            auto seen = done.find(child.ptr());
            if (seen != done.end()) {
                found = seen->second;
            } else if (py::object record = kind == Kind::Pipeline ? recorded(child) : py::object(py::none());
                       !record.is_none()) {
                found = finding_of(record);
            } else {
                if (level > kMaxStepLevels) {
                    refuse_depth(path);
                }
                push(child, kind, level);
                continue;
            }
            if (level + found.below > kMaxStepLevels) {
                refuse_depth(path);
            }
            top.below = std::max(top.below, found.below + (kind == Kind::Pipeline ? 0 : 1));
            top.interrupt = top.interrupt || found.interrupt;
            top.nests = top.nests || found.nests || kind == Kind::Pipeline;
            continue;
        }
        Node finished = std::move(path.back());
        path.pop_back();
        on_path.erase(finished.object.ptr());
        inline_depth -= finished.inline_children ? 1 : 0;
        if (finished.kind == Kind::Pipeline) {
            scopes.pop_back();
            inline_depth = outer_inline_depths.back();
            outer_inline_depths.pop_back();
        }
        Finding found{finished.below, finished.interrupt, finished.nests};
        done.emplace(finished.object.ptr(), found);
        keep_alive.push_back(finished.object);
        if (finished.kind == Kind::Pipeline && !misplaced && !helper_named) {
            finished.object.attr(VP_STR("_step_structure")) = make_record(finished.object.attr(VP_STR("steps")), found);
        }
        if (path.empty()) {
            if (misplaced && shares_name) {
                vorl::steps::refuse_shared_node_name(step_name(misplaced));
            } else if (misplaced) {
                refuse_second_place(misplaced);
            } else if (helper_named) {
                refuse_helper_node_name(helper_named, helper_maker);
            }
            return found;
        }
        Node &parent = path.back();
        parent.below = std::max(parent.below, found.below + (finished.kind == Kind::Pipeline ? 0 : 1));
        parent.interrupt = parent.interrupt || found.interrupt;
        parent.nests = parent.nests || found.nests || finished.kind == Kind::Pipeline;
    }
}

// The recorded walk of `self`, walking it first when the record is stale.
py::object current_record(py::handle self, py::handle steps = py::handle()) {
    py::object record = recorded(self, steps);
    if (record.is_none()) {
        walk(self);
        record = self.attr(VP_STR("_step_structure"));
    }
    return record;
}

}  // namespace

void structure_changed() { ++g_structure_epoch; }

void note_built_steps(py::handle self) { self.attr(VP_STR("_built_steps")) = snapshot_of(self.attr(VP_STR("steps"))); }

void drop_caches_if_steps_changed(py::handle self, py::handle steps) {
    py::object built = VP_FIELD(self, "_built_steps");
    if (!built.is_none() && !same_steps(built, steps ? steps : py::handle(self.attr(VP_STR("steps"))))) {
        self.attr("_invalidate_graph")();
    }
}

bool has_interrupt_step(py::handle self) { return finding_of(current_record(self)).interrupt; }

bool nests_pipelines(py::handle self, py::handle steps) { return finding_of(current_record(self, steps)).nests; }

void check_step_structure(py::handle self) { has_interrupt_step(self); }

py::list nested_pipelines(py::handle self) {
    py::list pipelines;
    if (!nests_pipelines(self)) {
        return pipelines;
    }
    std::unordered_set<PyObject *> seen{self.ptr()};
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(self)};
    while (!pending.empty()) {
        Node node(pending.back(), kind_of(pending.back()), 0);
        pending.pop_back();
        enter(node);
        for (py::handle child : node.children) {
            if (!seen.insert(child.ptr()).second) {
                continue;
            }
            if (kind_of(child) == Kind::Pipeline) {
                pipelines.append(child);
            }
            pending.push_back(py::reinterpret_borrow<py::object>(child));
        }
    }
    return pipelines;
}

}  // namespace vorl::pipeline
