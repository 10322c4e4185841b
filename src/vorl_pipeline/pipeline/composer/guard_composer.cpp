// GuardComposer: the builder Composer.guard opens without a success branch.
#include "vorl_pipeline/pipeline/composer/builder_class.hpp"

// Describes the guard builder as data for `two_way_builder`, which supplies the constructor and
// `end()`. Constructor settings and branches are kept in underscore fields, which `end()` passes
// to the `guard` factory as keywords. A success branch is required before `end()`; an unset
// failure branch reaches the factory as None.
VP_MODULE("vorl_pipeline.pipeline.composer.guard_composer", false) {
    using namespace vorl::composer;
    module.doc() = "The builder of guard steps for the composer.";
    vp::ClassBuilder cls = two_way_builder(
        module,
        {.class_name = "GuardComposer",
         .doc = "Collects the success and failure branches of a guard step; end() appends the step.",
         .factory = "guard",
         .branch_fields = {"_success_branch", "_failure_branch"},
         .required = {{"_success_branch",
                       "GuardComposer requires a 'success' branch to be defined before calling end(). Define it first "
                       "and retry."}},
         .factory_keywords = with_settings({{"condition", "_condition"},
                                            {"success_branch", "_success_branch"},
                                            {"failure_branch", "_failure_branch"}},
                                           kStepSettings)});
    // The two setters work in either order, and a repeated call replaces the earlier branch.
    def_setter(cls, "on_success", "_success_branch", "Sets the branch taken when the guard passes.");
    def_setter(cls, "on_failure", "_failure_branch", "Sets the branch run before the pipeline stops on failure.");
    cls.build();
}
