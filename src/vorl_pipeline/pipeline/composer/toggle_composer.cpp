// ToggleComposer: the builder Composer.toggle opens without an if-branch.
#include "vorl_pipeline/pipeline/composer/builder_class.hpp"

VP_MODULE("vorl_pipeline.pipeline.composer.toggle_composer", false) {
    using namespace vorl::composer;
    module.doc() = "The builder of toggle steps for the composer.";
    // A single branch under three names: `then` stores it as `_enabled_branch`, and the `toggle`
    // factory receives it as `if_branch`. The required entry must name the attribute that `then`
    // writes.
    vp::ClassBuilder cls = two_way_builder(
        module,
        {.class_name = "ToggleComposer",
         .doc = "Collects the branch a toggle step enables; end() appends the step.",
         .factory = "toggle",
         .branch_fields = {"_enabled_branch"},
         .required = {{"_enabled_branch",
                       "ToggleComposer requires an 'enabled' branch to be defined before calling end(). Define it "
                       "first and retry."}},
         .factory_keywords = with_settings({{"condition", "_condition"}, {"if_branch", "_enabled_branch"}},
                                           kStepSettings)});
    def_setter(cls, "then", "_enabled_branch", "Sets the branch run when the condition is true.");
    cls.build();
}
