// IfElseComposer: the builder Composer.when opens; then/otherwise set the two branches.
#include "vorl_pipeline/pipeline/composer/builder_class.hpp"

VP_MODULE("vorl_pipeline.pipeline.composer.if_else_composer", false) {
    using namespace vorl::composer;
    module.doc() = "The builder of if-else steps for the composer.";
    // One branch goes by the same attribute name in several places. The setters below write
    // `_if_branch` and `_else_branch`, the required list pairs each with the message for a missing
    // one, and the keyword map hands them to the `if_else` factory. Rename an attribute in all of
    // these together.
    vp::ClassBuilder cls = two_way_builder(
        module,
        {.class_name = "IfElseComposer",
         .doc = "Collects the true and false branches of an if-else step; end() appends the step.",
         .factory = "if_else",
         .branch_fields = {"_if_branch", "_else_branch"},
         .required = {{"_if_branch",
                       "IfElseComposer requires a 'then' branch to be defined before calling end(). Define it first and "
                       "retry."},
                      {"_else_branch",
                       "IfElseComposer requires an 'otherwise' branch to be defined before calling end(). Define it "
                       "first and retry."}},
         .factory_keywords = with_settings({{"condition", "_condition"},
                                            {"if_branch", "_if_branch"},
                                            {"else_branch", "_else_branch"}},
                                           kStepSettings)});
    // The method names differ from the factory keywords: `then(a).otherwise(b)` reaches the
    // factory as `if_branch=a, else_branch=b`.
    def_setter(cls, "then", "_if_branch", "Sets the branch taken when the condition is true.");
    def_setter(cls, "otherwise", "_else_branch", "Sets the branch taken when the condition is false.");
    // Comes last, after both setters have been added to the class.
    cls.build();
}
