// ConditionalStep: picks one of several named branches from the route its conditions give. This file builds the
// class (construction, the condition records); its parts (conditional_step.<concern>.cpp) add the other members.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/conditional_step.parts.hpp"

namespace vorl::steps::conditional {
namespace {

using vp::Args;

py::handle conditional_type;  // set once the class is built

// ---------------------------------------------------------------- construction

py::object initialize_condition(py::handle condition) {
    // None is kept apart from an empty list, which is returned as a list.
    if (condition.is_none()) {
        return py::none();
    }
    // A list is kept as the caller's own object, so later changes to it show in the step. Only a
    // list counts as several conditions: a tuple is wrapped and checked as one single condition.
    py::list conditions = PyList_Check(condition.ptr()) ? py::reinterpret_borrow<py::list>(condition)
                                                        : list_of({condition});
    for (py::handle item : conditions) {
        vorl::steps::check_condition(item);
    }
    return conditions;
}

// Sets up both bases first, then stores and checks the step's own arguments. The branches are
// checked after they are copied, so what is checked is what the step holds.
void init(Args &a) {
    py::object self = a["self"];
    VP_IMPORT("vorl_pipeline.steps.branching_step", "BranchingStep")
        .attr("__init__")(self, py::arg("name") = a["name"], py::arg("retry_config") = a["retry_config"],
                          py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
    // Each base's constructor is called by name with just the arguments it takes; a base added to
    // the class needs its own call here.
    inputs_mixin().attr("__init__")(self, py::arg("input_map") = a["input_map"]);
    // The test is for Mapping rather than dict, so other mapping types are accepted too. It comes
    // before the copy, so a wrong argument meets this message first.
    if (!vp::isinstance(a["branches"], VP_IMPORT("collections.abc", "Mapping"))) {
        vp::raise(vorl::errors::type_error(),
                  "branches must be a dict from route key to a step or a list of steps. Pass such a dict and retry.");
    }
    // One copy serves as the branches in effect and as the original that exclusions start from.
    py::dict branches = copy_of(a["branches"]);
    self.attr(VP_STR("branches")) = branches;
    // Called through `self`, so a subclass can replace how its conditions are normalised.
    self.attr(VP_STR("condition")) = self.attr(VP_STR("_initialize_condition"))(a["condition"]);
    const std::string owner = vorl::steps::branch_owner(self);
    for (auto [route, branch] : branches) {
        vorl::steps::check_branch(owner, route, branch);
    }
    self.attr(VP_STR("output_state")) = a["output_state"];
    self.attr(VP_STR("condition_aggregator")) = a["condition_aggregator"];
    // The same dict object as `branches` until apply_exclusions assigns a changed copy. Code that
    // edits `branches` in place would change the original with it.
    self.attr(VP_STR("_original_branches")) = branches;
    self.attr(VP_STR("evaluate_concurrently")) = a["evaluate_concurrently"];
    // A missing default branch only warns, since conditions that yield known routes alone never
    // need it. With branches "a" and "b", a route "c" would have nothing to fall back on.
    if (!contains(branches, default_branch())) {
        warn(self, std::string("No default branch (") + kDefaultBranch + ") defined in ConditionalStep '" +
                       vp::safe_str(a["name"]) + "'. This may lead to runtime errors if conditions return unexpected values.");
    }
}

// The default aggregator, whose text is the route key. One result "a" gives the key "a"; the
// results "a" and True give "a;True", so the branches of a step with several conditions must be
// keyed by the joined text, in the order of the results.
py::object join_results(py::handle results) {
    py::list texts;
    for (py::handle result : results) {
        // str.join takes only strings, so each result is converted first; None becomes the text
        // "None".
        texts.append(py::str(result));
    }
    return py::str(";").attr("join")(texts);
}

// Puts ConditionType and ConditionInputs on the module. It has to run before the class is
// described, because the annotations there read ConditionType back from the module.
void define_records(vp::Module module) {
    py::object any = VP_IMPORT("typing", "Any");
    // A reference is taken of its own here, as the py::object gives one up when it goes out of
    // scope.
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object dict_type = VP_IMPORT("builtins", "dict");
    py::object inputs_dict = dict_type[py::make_tuple(str_type, any)];
    // The same as writing Callable[[dict[str, Any]], str] in Python: the subscript is a tuple of
    // the argument list and the result type.
    py::object callable = VP_IMPORT("typing", "Callable")[py::make_tuple(list_of({inputs_dict}), str_type)];
    module.attr("ConditionType") = vp::type_union({component_class(), callable});

    py::object optional_dict = vp::type_union({inputs_dict, py::none()});
    py::list fields;
    // The order of these entries is the order of the record's constructor arguments. None has a
    // default, so whoever builds a record passes a value for each field, None included.
    fields.append(py::make_tuple("merged", optional_dict));
    fields.append(py::make_tuple("mapped", optional_dict));
    fields.append(py::make_tuple("event_emitter", vp::type_union({VP_IMPORT("vorl_core", "EventEmitter"), py::none()})));
    fields.append(py::make_tuple("has_mapped_specs", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type))));
    // Naming the module makes the record report this one as its home, which pickling needs to find
    // the class again by name.
    py::object record = VP_IMPORT("dataclasses", "make_dataclass")("ConditionInputs", fields, py::arg("module") = kModule);
    record.attr("__doc__") = "The inputs one evaluation hands to every condition of a conditional step.";
    module.attr("ConditionInputs") = record;
}

}  // namespace

// Gives a null handle until the module's set-up has reached its last statement, so it is of use
// only after that. The handle is borrowed: callers do not release it.
py::handle conditional_class() { return conditional_type; }

}  // namespace vorl::steps::conditional

VP_MODULE("vorl_pipeline.steps.conditional_step", false) {
    using namespace vorl::steps::conditional;
    module.doc() = "The step that runs one of several named branches, chosen by its conditions.";
    module.attr("DEFAULT_BRANCH") = py::str(kDefaultBranch);
    define_records(module);

    // Made ahead of the class because the constructor's signature below takes it for
    // `condition_aggregator`.
    py::object aggregator =
        vp::make_function("join_condition_results", "join_condition_results", kModule, "results",
                          [](py::handle results) { return join_results(results); },
                          {.doc = "The text forms of the condition results joined with ';'."});

    py::object branching = vp::Module::import("vorl_pipeline.steps.branching_step").attr("BranchingStep");
    // The project's own type names that the annotation texts below use, each paired with its
    // object; a new one used there belongs in this table.
    vp::TypeNames condition_types{
        {"ConditionType", module.attr("ConditionType")},
        {"BasePipelineStep", VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep")}};
    // BranchingStep stands first, so where both bases define a member its version is found before
    // the mixin's.
    vp::ClassBuilder step(module, "ConditionalStep", py::make_tuple(branching, inputs_mixin()));
    step.doc("Evaluates its conditions on the state, aggregates their results into a route key and runs the branch "
             "stored under it (the '__default__' branch when the route has none): in the graph by a jump to the "
             "branch's first node, in a direct run inline.")
        .annotate("condition", condition_types("list[ConditionType] | None"))
        .annotate("output_state", "str | None")
        .annotate("condition_aggregator", "Callable[[list[Any]], str]")
        .annotate("evaluate_concurrently", "bool")
        .def("__init__",
             vorl::steps::step_signature("self, name, branches, condition=None, output_state=None, "
                                         "condition_aggregator=AGGREGATOR, input_map=None, retry_config=None, "
                                         "error_handler=None, cache=None, evaluate_concurrently=False",
                                         py::type::of(py::str()))
                 .def("condition_aggregator", aggregator)
                 .annotate("branches", condition_types("Mapping[str, BasePipelineStep | Sequence[BasePipelineStep]]"))
                 .annotate("condition", condition_types("ConditionType | list[ConditionType] | None"))
                 .annotate("output_state", condition_types("str | None"))
                 .annotate("condition_aggregator", condition_types("Callable[[list[Any]], str]"))
                 .annotate("evaluate_concurrently", condition_types("bool")),
             init)
        .def_staticmethod("_initialize_condition", "condition",
                          [](py::handle condition) { return initialize_condition(condition); },
                          {.doc = "The conditions as a list (None stays None); refuses what is neither a Component "
                                  "nor callable."});
    // The parts add their members to the same builder, so these calls must all come before
    // build().
    add_branch_members(step);
    add_execution_members(step);
    add_evaluation_members(step);
    add_graph_members(step);
    add_input_members(step);
    add_diagram_members(step);
    // release() passes the reference on to the plain handle, which never drops it, so the class
    // stays alive for the whole process.
    conditional_type = step.build().release();
}
