// Condition factories: steps that run a branch by a condition's result.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/_func.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

namespace vorl::steps::factories {
using vp::Args;

// Adds if_else, switch, guard and toggle to the module. Each factory settles a name, adapts its
// arguments and calls a step class by keyword: if_else and switch build the conditional class,
// guard builds the guard class. toggle builds no step class for itself but its no-op else branch
// and passes the rest to if_else, so if_else must be defined before it.
void add_condition_factories(vp::Module module, const Declarations &declarations, const py::object &conditional,
                             const py::object &guard_step, const py::object &no_op) {
    const vp::TypeNames &type_of = declarations.type_of;
    const char *steps_type = declarations.steps_type;
    const char *other_steps_type = declarations.other_steps_type;
    vp::def(module, "if_else",
            declarations
                .signature("condition, if_branch, else_branch, output_state=None, input_map=None, retry_config=None, "
                           "error_handler=None, cache=None, name=None",
                           conditional)
                .annotate("condition", type_of("Condition"))
                .annotate("if_branch", type_of(steps_type))
                .annotate("else_branch", type_of(other_steps_type))
                .returns(conditional),
            vp::Captures{conditional},
            [](py::handle cls, Args &a) {
                py::object condition = a["condition"];
                vorl::steps::check_condition(condition);  // refused before a name is made of it
                const py::object &name = a["name"];
                // The name is taken from the caller's condition, before any wrapping: a function
                // is_ready gives a name such as IfElse_is_ready__a1b2c3, and a condition without a
                // __name__ gives IfElse_condition__a1b2c3.
                py::object settled =
                    name.is_none() ? generate_name(py::str("IfElse_") + condition_name(condition)) : name;
                // Routes are matched as text, not by truthiness. A callable's True becomes "true"
                // and picks the if branch, while 1 becomes "1", matches neither key and falls to
                // the default entry, which is the else branch.
                py::dict branches;
                branches["true"] = a["if_branch"];
                branches["false"] = a["else_branch"];
                branches[VP_IMPORT("vorl_pipeline.steps.conditional_step", "DEFAULT_BRANCH")] = a["else_branch"];
                py::dict keywords = a.keywords({"condition", "if_branch", "else_branch", "name"});
                keywords["name"] = settled;
                keywords["branches"] = branches;
                // A component is passed on unwrapped, and the aggregator turns its results into
                // one route text. A single True gives "true", but True and False together give
                // "true;false", which matches neither key and so takes the else branch.
                if (vp::isinstance(condition, component_class())) {
                    keywords["condition"] = condition;
                    keywords["condition_aggregator"] = lower_case_aggregator();
                } else {
                    keywords["condition"] = string_condition(condition);
                }
                return cls(**keywords);
            },
            {.doc = "A step that runs one of two branches by a true-or-false condition."});
    vp::def(module, "switch",
            declarations
                .signature("condition, branches, output_state=None, default=None, input_map=None, retry_config=None, "
                           "error_handler=None, cache=None, name=None",
                           conditional)
                .annotate("condition", type_of("Condition | list[Condition]"))
                .annotate("default", type_of("BasePipelineStep | list[_Steps] | None"))
                .returns(conditional),
            vp::Captures{conditional},
            [](py::handle cls, Args &a) {
                const py::object &name = a["name"];
                // A list of conditions has no __name__, so its step gets a name beginning with
                // Switch_condition.
                py::object settled =
                    name.is_none() ? generate_name(py::str("Switch_") + condition_name(a["condition"])) : name;
                // The check has to come before the copy, because dict() would also accept a list
                // of pairs. Any Mapping passes, not just a dict.
                if (!vp::isinstance(a["branches"], VP_IMPORT("collections.abc", "Mapping"))) {
                    vorl::arguments::refuse(vorl::errors::type_error(), "branches", "a dict of branches by route key",
                                            a["branches"]);
                }
                // The step gets its own table: the caller's dictionary is left as it was.
                py::dict branches = VP_IMPORT("builtins", "dict")(a["branches"]);
                // A given default replaces an entry the caller already had under DEFAULT_BRANCH;
                // with None such an entry stays in force.
                if (!a["default"].is_none()) {
                    branches[VP_IMPORT("vorl_pipeline.steps.conditional_step", "DEFAULT_BRANCH")] = a["default"];
                }
                // The default travels inside the table, not as a keyword. The condition is passed
                // on as given, without the lower-casing if_else applies, so the branch keys have
                // to suit its raw results.
                py::dict keywords = a.keywords({"branches", "default", "name"});
                keywords["name"] = settled;
                keywords["branches"] = branches;
                return cls(**keywords);
            },
            {.doc = "A step that runs the branch whose key the condition gives, or the default branch."});
    vp::def(module, "guard",
            declarations
                .signature("condition, success_branch, failure_branch=None, output_state=None, input_map=None, "
                           "retry_config=None, error_handler=None, cache=None, name=None",
                           guard_step)
                .annotate("condition", type_of("Condition"))
                .returns(guard_step),
            vp::Captures{guard_step},
            [](py::handle cls, Args &a) {
                py::object condition = a["condition"];
                vorl::steps::check_condition(condition);  // refused before a name is made of it
                const py::object &name = a["name"];
                py::object settled =
                    name.is_none() ? generate_name(py::str("Guard_") + condition_name(condition)) : name;
                py::dict keywords = with_name(a, settled);
                // with_name has already put the raw condition among the keywords; a callable is
                // replaced here by its awaiting wrapper, while a component stays as it is. The
                // name was settled earlier, since the wrapper is itself called bool_condition.
                if (!vp::isinstance(condition, component_class())) {
                    keywords["condition"] = bool_condition(condition);
                }
                return cls(**keywords);
            },
            {.doc = "A step that runs the success branch, or the failure branch and then stops the pipeline."});
    // The finished Python function is captured, so toggle goes through the same argument handling
    // as a caller of if_else. Rebinding the module attribute later doesn't change toggle.
    py::object if_else = module.attr("if_else");
    vp::def(module, "toggle",
            declarations
                .signature("condition, if_branch, output_state=None, input_map=None, retry_config=None, "
                           "error_handler=None, cache=None, name=None",
                           conditional)
                .annotate("condition", type_of("str | Condition"))  // a text names the state key to test
                .annotate("if_branch", type_of(steps_type))
                .returns(conditional),
            vp::Captures{if_else, no_op},
            [](py::handle if_else, py::handle no_op, Args &a) {
                py::object condition = a["condition"];
                // A text becomes a test of the state's value under that key. With ready set to 0
                // the test gives False, if_else reads "false" and the no-op runs; a value of 5
                // gives True and runs the branch. A callable gets no such truth test: its result 1
                // reads as "1" and leads to the no-op.
                if (PyUnicode_Check(condition.ptr())) {
                    condition = string_key_condition(condition);
                }
                const py::object &name = a["name"];
                // Checked this early because the text conversion below would accept any object: a
                // name of 5 would quietly become NoOp_5.
                if (!name.is_none()) {
                    vorl::arguments::check_name("name", name);  // the else branch is named after it
                }
                py::object settled = name.is_none() ? generate_name(VP_STR("Toggle")) : name;
                py::dict keywords = a.keywords({"condition", "name"});
                keywords["condition"] = condition;
                // Handing over the settled name keeps if_else from generating one of its own.
                keywords["name"] = settled;
                // The no-op shares the toggle's name, suffix included, as in NoOp_Toggle__a1b2c3,
                // so the two can be matched up.
                keywords["else_branch"] = no_op(py::str("NoOp_") + py::str(settled));
                return if_else(**keywords);
            },
            {.doc = "A step that runs its branch when the condition holds, and nothing otherwise."});
}

}  // namespace vorl::steps::factories
