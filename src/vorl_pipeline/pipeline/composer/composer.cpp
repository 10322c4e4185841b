// Composer: appends steps built by the step factories to one managed pipeline, one call at a time.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"

#include <string>
#include <utility>
#include <vector>

namespace {
namespace py = pybind11;

// A method that builds one step through the factory of the same name and appends it.
struct Appending {
    // Used both as the Python method name and as the attribute looked up on
    // `vorl_pipeline.steps._func`, so it must match a factory there exactly.
    const char *name;
    // Parameter names are handed to the factory as keywords, so they must be names it accepts. A
    // default written `...` is a placeholder that `appending_signature` replaces with an object.
    const char *signature;
    const char *doc;
};

// A branching entry point: direct style when its branch argument is given, a builder otherwise.
struct Branching {
    // Names the method and the direct-style factory alike, as in `Appending`.
    const char *name;
    // Serves two receivers: direct style hands the parameters to the factory, while builder style
    // hands them to the builder's constructor, less the branch and carried parameters.
    const char *signature;
    const char *builder_module;
    const char *builder_class;
    const char *branch_parameter;  // None selects builder style
    const char *carried_parameter;  // handed to the builder through `carried_setter`, or null
    // Builder method called with the carried value; null in the same rows where
    // `carried_parameter` is null.
    const char *carried_setter;
    const char *doc;
};

// Rows need no code of their own: the loop in the module body turns them into methods that share
// `build_and_append`. A method needing a check before its factory runs is registered separately,
// as `transform` is.
const Appending kAppending[] = {
    {"step", "self, component, input_map, output_state=None, retry_config=None, error_handler=None, name=None, cache=None",
     "Appends a step that runs a component."},
    {"map_reduce",
     "self, input_map, output_state, map_func, reduce_func=..., retry_config=None, error_handler=None, cache=None, "
     "name=None, max_concurrency=None",
     "Appends a map-reduce step."},
    {"subgraph",
     "self, subgraph, input_map=None, output_state_map=None, retry_config=None, error_handler=None, cache=None, "
     "name=None",
     "Appends a step that runs another pipeline."},
    {"log", "self, message, is_template=True, emit_kwargs=None, retry_config=None, name=None, cache=None",
     "Appends a log step."},
    {"no_op", "self, name=None", "Appends a step that does nothing."},
    {"interrupt", "self, message='Pipeline interrupted.', resume_value_map=None, name=None",
     "Appends a step that halts the run for human input."},
    {"pause", "self, name=None", "Appends a marker step to name as an interrupt point."},
    {"goto",
     "self, name, target, input_map=None, output_state=None, allow_end=True, retry_config=None, error_handler=None, "
     "cache=None",
     "Appends a step that jumps to another step."},
    {"bundle", "self, input_states, output_state, retry_config=None, error_handler=None, cache=None, name=None",
     "Appends a step that gathers state values into one dictionary."},
    {"copy", "self, input_state, output_state, retry_config=None, error_handler=None, cache=None, name=None",
     "Appends a step that copies state values to other keys."},
    {"try_catch",
     "self, body, fallback=None, catch=..., caught_exception_state=None, retry_config=None, error_handler=None, "
     "cache=None, name=None",
     "Appends a try-catch step."},
    {"while_do",
     "self, body, condition, input_map=None, output_state=None, retry_config=None, error_handler=None, cache=None, "
     "name=None",
     "Appends a do-while loop."},
    {"terminate", "self, name=None, retry_config=None, error_handler=None, cache=None",
     "Appends a step that ends the pipeline."},
    {"if_else",
     "self, condition, if_branch, else_branch, input_map=None, output_state=None, retry_config=None, "
     "error_handler=None, cache=None, name=None",
     "Appends an if-else step."},
};

// The bare `*` makes the branches and settings keyword-only. What remains after the branch and
// carried parameters are removed must fit the builder's constructor: for guard that is condition,
// input_map, output_state, retry_config, error_handler, cache and name, which are the names in
// `kTwoWaySignature`.
const Branching kBranching[] = {
    {"switch",
     "self, condition, *, branches=None, input_map=None, output_state=None, default=None, retry_config=None, "
     "error_handler=None, cache=None, name=None",
     "vorl_pipeline.pipeline.composer.switch_composer", "SwitchComposer", "branches", "default", "default",
     "Appends a switch step, or returns a SwitchComposer when no branches are given."},
    {"guard",
     "self, condition, *, success_branch=None, failure_branch=None, input_map=None, output_state=None, "
     "retry_config=None, error_handler=None, cache=None, name=None",
     "vorl_pipeline.pipeline.composer.guard_composer", "GuardComposer", "success_branch", "failure_branch",
     "on_failure", "Appends a guard step, or returns a GuardComposer when no success branch is given."},
    {"toggle",
     "self, condition, *, if_branch=None, input_map=None, output_state=None, retry_config=None, error_handler=None, "
     "cache=None, name=None",
     "vorl_pipeline.pipeline.composer.toggle_composer", "ToggleComposer", "if_branch", nullptr, nullptr,
     "Appends a toggle step, or returns a ToggleComposer when no branch is given."},
    {"parallel",
     "self, *, branches=None, squash=True, input_states=None, input_map=None, copy_keys=None, retry_config=None, "
     "error_handler=None, cache=None, name=None, max_concurrency=None",
     "vorl_pipeline.pipeline.composer.parallel_composer", "ParallelComposer", "branches", nullptr, nullptr,
     "Appends a parallel step, or returns a ParallelComposer when no branches are given."},
};

// Returns the composer itself so calls can be chained. The handle owns no reference, so borrowing
// takes a new one for the returned object.
py::object append(py::handle self, py::handle step) {
    self.attr(VP_STR("_pipeline")).attr(VP_STR("add_step"))(step);
    return py::reinterpret_borrow<py::object>(self);
}

// Shared by the table methods, `transform` and the direct style of the branching methods.
// Arguments travel by keyword, so a method may list its parameters in a different order from its
// factory.
py::object build_and_append(py::handle factory, vp::Args &a) {
    // The factory runs before the pipeline is touched, so if it raises, no step is appended.
    py::object step = factory(**a.keywords({"self"}));
    return append(a["self"], step);
}

// `text` with the annotations of the factory's parameters of the same names, answering `returns`.
vp::Signature like_factory(const char *text, py::handle factory, py::object returns) {
    vp::Signature signature(text);
    // The factory must expose `__signature__`; without it this lookup throws while the module is
    // being set up, not at a later call.
    py::object parameters = factory.attr("__signature__").attr("parameters");
    // The marker `inspect` uses for a parameter without an annotation, which is why it is compared
    // by identity below.
    py::object empty = VP_IMPORT("inspect", "Parameter").attr("empty");
    for (std::size_t i = 0; i < signature.params.size(); ++i) {
        const std::string name = signature.params[i].name;
        py::str key(name);
        // A parameter the factory does not have is skipped and stays as the text declared it.
        if (parameters.contains(key)) {
            py::object annotation = parameters[key].attr("annotation");
            if (!annotation.is(empty)) {
                // A branch that selects builder style when left out takes None where the factory's does not.
                const py::object &given = signature.params[i].default_value;
                // For `branches=None` the result is the factory's type or None; a parameter with
                // no default, or with a default other than None, takes the factory's annotation
                // unchanged.
                signature.annotate(name.c_str(), given && given.is_none() ? vp::type_union({annotation, py::none()})
                                                                           : annotation);
            }
        }
    }
    return signature.returns(std::move(returns));
}

// A reference by name, because signatures are made while the class is still being assembled and no
// `Composer` object exists until `cls.build()`.
py::object composer_type() { return vp::forward_ref("Composer", "vorl_pipeline.pipeline.composer.composer"); }

// The signature of an appending method, with the defaults that are objects.
vp::Signature appending_signature(const Appending &method, vp::Module factories) {
    vp::Signature signature = like_factory(method.signature, factories.attr(method.name), composer_type());
    std::string_view name = method.name;
    if (name == "map_reduce") {
        // The factory's own identity reducer, so both build the same step.
        py::object parameters = factories.attr("map_reduce").attr("__signature__").attr("parameters");
        signature.def("reduce_func", parameters["reduce_func"].attr("default"));
    } else if (name == "try_catch") {
        // Fills the table's `...` placeholder with the tuple `(Exception,)`.
        signature.def("catch", py::make_tuple(py::handle(PyExc_Exception)));
    }
    return signature;
}

// A branching entry point's signature, answering the composer or the builder, and its two overloads: with its
// branch given the step is appended and the composer answers; without it the builder answers. No third overload
// takes a branch that may be None: pyright would match it too wherever an argument of type Any meets a type
// variable of the others (a `default` from untyped code), and answer the union.
vp::Signature branching_signature(const Branching &method, py::handle factory, const py::object &builder) {
    // Read straight from the factory, so it lacks the None that `like_factory` adds for a
    // parameter defaulting to None.
    py::object branch = factory.attr("__signature__").attr("parameters")[method.branch_parameter].attr("annotation");
    vp::Signature given = like_factory(method.signature, factory, composer_type());
    // Undoes both effects of the table's `=None`: the parameter becomes required and its type no
    // longer admits None, so this overload fits only calls that pass a branch.
    given.required(method.branch_parameter).annotate(method.branch_parameter, branch);
    vp::Signature left_out = like_factory(method.signature, factory, builder);
    // The default stays, so this overload covers both leaving the branch out and passing None
    // explicitly.
    left_out.annotate(method.branch_parameter, py::none());
    py::object either = VP_IMPORT("typing", "Union")[py::make_tuple(composer_type(), builder)];
    // The outer signature answers either type and the overloads narrow it: `guard(c,
    // success_branch=s)` answers the composer, `guard(c)` a `GuardComposer`.
    return like_factory(method.signature, factory, either).overload(std::move(given)).overload(std::move(left_out));
}

}  // namespace

VP_MODULE("vorl_pipeline.pipeline.composer.composer", false) {
    module.doc() = "The fluent composer of pipelines.";
    vp::Module factories = vp::Module::import("vorl_pipeline.steps._func");
    py::object pipeline_class = vp::Module::import("vorl_pipeline.pipeline.pipeline").attr("Pipeline");
    // The factories' step-list type variables, so the methods' annotations name them here.
    module.attr("_Steps") = factories.attr("_Steps");
    module.attr("_OtherSteps") = factories.attr("_OtherSteps");

    vp::ClassBuilder cls(module, "Composer");
    cls.doc("Builds a pipeline by chained calls: each method appends one step to the managed pipeline and returns "
            "the composer; the branching entry points can return a builder whose end() appends the step.")
        .def("__init__",
             vp::Signature("self, pipeline=None").annotate("pipeline", vp::type_union({pipeline_class, py::none()})),
             vp::Captures{pipeline_class},
             [](py::handle pipeline_class, py::object self, py::object pipeline) {
                 // A pipeline handed in is kept by reference, so later calls append to the
                 // caller's own object; without one, a new pipeline starts from an empty list.
                 py::setattr(self, VP_STR("_pipeline"),
                             vp::truthy(pipeline) ? pipeline : pipeline_class(py::list()));
             })
        .def("done", vp::Signature("self").returns(pipeline_class),
             [](py::object self) { return self.attr(VP_STR("_pipeline")); }, {.doc = "The managed pipeline."});

    // Factories are captured now, at module setup. Replacing one in `_func` later does not affect
    // these methods, unlike a two-way builder's `end()`, which looks its factory up at each call.
    for (const Appending &method : kAppending) {
        cls.def(method.name, appending_signature(method, factories), vp::Captures{factories.attr(method.name)},
                build_and_append, {.doc = method.doc});
    }
    cls.def("transform",
            like_factory("self, operation, input_map=None, *, output_state, retry_config=None, error_handler=None, "
                         "name=None, cache=None, input_states=None",
                         factories.attr("transform"), composer_type()),
            vp::Captures{factories.attr("transform")},
            [](py::handle factory, vp::Args &a) {
                // `output_state` has no default, so this test is for an explicit None. It comes
                // before the factory call, so a refused call leaves the pipeline unchanged.
                if (a["output_state"].is_none()) {
                    vp::raise(vorl::errors::value_error(),
                              "Missing `output_state`. Provide the output state key and retry.");
                }
                return build_and_append(factory, a);
            },
            {.doc = "Appends a step that runs an operation on state values."});
    py::object if_else_builder =
        vp::Module::import("vorl_pipeline.pipeline.composer.if_else_composer").attr("IfElseComposer");
    // Borrows its annotations from the `if_else` factory but omits the two branches, which are
    // left for the builder to collect.
    cls.def("when",
            like_factory("self, condition, input_map=None, output_state=None, retry_config=None, error_handler=None, "
                         "cache=None, name=None",
                         factories.attr("if_else"), if_else_builder),
            vp::Captures{if_else_builder},
            [](py::handle builder, vp::Args &a) {
                // Keywords matter here: this method lists `input_map` before `output_state`, while
                // the two-way constructor takes them in the opposite order.
                return builder(py::arg("parent") = a["self"], **a.keywords({"self"}));
            },
            {.doc = "Opens an IfElseComposer; its end() appends the if-else step."});
    for (const Branching &method : kBranching) {
        py::object builder = vp::Module::import(method.builder_module).attr(method.builder_class);
        cls.def(method.name, branching_signature(method, factories.attr(method.name), builder),
                vp::Captures{factories.attr(method.name), builder},
                [method](py::handle factory, py::handle builder_class, vp::Args &a) -> py::object {
                    py::handle self = a["self"];
                    // Only None selects the builder. An empty list, as in `switch(c,
                    // branches=[])`, counts as given and goes to the factory.
                    if (!a[method.branch_parameter].is_none()) {
                        return build_and_append(factory, a);
                    }
                    py::dict keywords = a.keywords({"self"});
                    // Its value is None here, and a two-way constructor such as guard's has no
                    // parameter of this name, so leaving it in would make the call fail.
                    keywords.attr("pop")(method.branch_parameter);
                    py::object carried = py::none();
                    if (method.carried_parameter) {
                        // Removed for the same reason, but kept aside, since the builder takes
                        // this value through a setter.
                        carried = keywords.attr("pop")(method.carried_parameter);
                    }
                    py::object builder = builder_class(py::arg("parent") = self, **keywords);
                    // For example, `guard(c, failure_branch=f)` returns a `GuardComposer` on which
                    // `on_failure(f)` has already run; `on_success` must still be called before
                    // `end()`. With no carried value the setter is not called.
                    if (!carried.is_none()) {
                        builder.attr(method.carried_setter)(carried);
                    }
                    // Nothing has been appended yet, so a builder dropped without `end()` leaves
                    // no step in the pipeline.
                    return builder;
                },
                {.doc = method.doc});
    }
    // Creates the class from what was registered above, so new methods must be defined before this
    // line.
    cls.build();
}
