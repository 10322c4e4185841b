// SwitchComposer: the builder Composer.switch opens without branches; case/default collect them.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/pipeline/composer/builder_class.hpp"

namespace {
namespace py = pybind11;
using namespace vorl::composer;

// Stores one branch under its key. A repeated key raises a ValueError and does not replace the
// first branch. Keys are compared as dict keys, so 1 and True count as the same case.
py::object add_case(py::object self, py::object key, py::object branch) {
    ensure_open(self);
    py::dict branches = self.attr(VP_STR("_branches"));
    if (branches.contains(key)) {
        vp::raise(vorl::errors::value_error(),
                  "Duplicate case key " + vp::safe_repr(key) +
                      " provided to SwitchComposer. Use a unique key for each case and retry.");
    }
    // Checked before it is stored, so a refused branch does not use up its key.
    check_branch(self, key, branch);
    branches[key] = branch;
    return self;
}

// Builds the step from the cases, the default and the settings. A default branch alone is not
// enough: the check looks at the case table, so at least one `case` is needed.
py::object end(py::handle module, py::handle factory, py::object self) {
    ensure_open(self);
    py::dict branches = self.attr(VP_STR("_branches"));
    if (branches.empty()) {
        vp::raise(vorl::errors::value_error(),
                  "SwitchComposer requires at least one 'case' before calling end(). Add a case first and retry.");
    }
    // The default branch travels under its own keyword, apart from the case table, so it cannot
    // clash with a case key.
    static const FieldMap fields = with_settings(
        {{"condition", "_condition"}, {"output_state", "_output_state"}, {"default", "_default_branch"}},
        {"input_map", "retry_config", "error_handler", "cache", "name"});
    py::dict keywords = keywords_from_fields(self, fields);
    keywords["branches"] = VP_IMPORT("builtins", "dict")(branches);  // the step owns its own table
    py::object step = bound_factory(module, factory)(**keywords);
    return append_and_close(self, step);
}

}  // namespace

VP_MODULE("vorl_pipeline.pipeline.composer.switch_composer", false) {
    module.doc() = "The builder of switch steps for the composer.";
    py::str factory = bind_factory(module, "switch");
    vp::ClassBuilder cls(module, "SwitchComposer");
    cls.doc("Collects the cases and the default branch of a switch step; end() appends the step.")
        .def("__init__", kTwoWaySignature,
             [](vp::Args &a) {
                 py::handle self = a["self"];
                 store_settings(self, a);
                 // New containers for each instance; `end` and `case` expect the table to exist
                 // from the start.
                 py::setattr(self, VP_STR("_branches"), py::dict());
                 // None means that no default was given, and it reaches the factory as such when
                 // `default` is not called.
                 py::setattr(self, VP_STR("_default_branch"), py::none());
             })
        .def("case", branch_signature("self, key, branch").annotate("key", py::type::of(py::str())), add_case,
             {.doc = "Adds the branch taken when the condition gives `key`."})
        .def("default", branch_signature("self, branch"),
             [](py::object self, py::object branch) {
                 ensure_open(self);
                 if (!branch.is_none()) {  // None leaves the switch without a default branch
                     // A default branch has no case key, so this constant takes the key's place in
                     // the check.
                     check_branch(self, VP_IMPORT("vorl_pipeline.steps.conditional_step", "DEFAULT_BRANCH"), branch);
                 }
                 // A second call replaces the first, and `default(None)` takes an earlier default
                 // away again. This differs from `case`, which refuses a repeated key.
                 py::setattr(self, VP_STR("_default_branch"), branch);
                 return self;
             },
             {.doc = "Sets the branch taken when the condition matches no case."})
        .def("end", vp::Signature("self").returns(composer_type()), vp::Captures{module, factory}, end,
             {.doc = "Builds the switch step, appends it to the composer's pipeline and returns the composer."});
    cls.build();
}
