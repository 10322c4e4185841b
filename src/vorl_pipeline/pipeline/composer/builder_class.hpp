// What the five branch builders of the composer share: stored settings, one-shot end(), and the
// hand-over of the built step to the parent composer's pipeline.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vorl::composer {
namespace py = pybind11;

// Each constructor argument but `self` stored as "_" + its name, in signature order.
inline void store_settings(py::handle self, const vp::Args &a) {
    for (auto [name, value] : a.keywords({"self"})) {
        py::setattr(self, py::str("_") + py::str(name), value);
    }
    py::setattr(self, VP_STR("_ended"), py::bool_(false));
}

// A builder takes no further call once end() has appended its step.
inline void ensure_open(py::handle self) {
    if (vp::truthy(self.attr(VP_STR("_ended")))) {
        std::string name = vp::type_name(self);
        vp::raise(vorl::errors::value_error(),
                  name + " was already ended. Open a new builder from the composer and retry.");
    }
}

inline void require(py::handle self, const char *field, const char *message) {
    if (self.attr(field).is_none()) {
        vp::raise(vorl::errors::value_error(), message);
    }
}

// A branch handed to the builder, refused as the step it builds would refuse it; the message names the builder, the
// step's name when one was given, and the branch.
inline void check_branch(py::handle self, py::handle branch_name, py::handle branch) {
    std::string owner = vp::type_name(self);
    py::object name = self.attr(VP_STR("_name"));
    if (!name.is_none()) {
        owner += " " + vp::repr_text(name);
    }
    vorl::steps::check_branch(owner, branch_name, branch);
}

// Appends `step` to the parent composer's pipeline, closes the builder and returns the parent.
inline py::object append_and_close(py::handle self, py::handle step) {
    py::object parent = self.attr(VP_STR("_parent"));
    parent.attr(VP_STR("_pipeline")).attr(VP_STR("add_step"))(step);
    py::setattr(self, VP_STR("_ended"), py::bool_(true));
    return parent;
}

// The factory's keyword arguments read from the builder's fields: (keyword, field) pairs.
using FieldMap = std::vector<std::pair<std::string, std::string>>;

inline py::dict keywords_from_fields(py::handle self, const FieldMap &fields) {
    py::dict keywords;
    for (const auto &[keyword, field] : fields) {
        keywords[py::str(keyword)] = self.attr(field.c_str());
    }
    return keywords;
}

// What a builder's methods take as a branch: one step or a sequence of steps.
inline py::object branch_type() {
    return vp::TypeNames{{"BasePipelineStep", VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep")}}(
        "BasePipelineStep | Sequence[BasePipelineStep]");
}

// What end() answers: the parent composer.
inline py::object composer_type() { return vp::forward_ref("Composer", "vorl_pipeline.pipeline.composer.composer"); }

// `text` with its `branch` parameter typed as a branch, answering the builder itself.
inline vp::Signature branch_signature(const char *text) {
    return vp::Signature(text).annotate("branch", branch_type()).returns(VP_IMPORT("typing", "Self"));
}

// A setter storing its one argument in `field` and returning the builder.
inline void def_setter(vp::ClassBuilder &cls, const char *name, const char *field, const char *doc) {
    cls.def(name, branch_signature("self, branch"),
            vp::Captures{py::str(field), py::str(name)},
            [](py::handle field, py::handle method, py::object self, py::object branch) {
                ensure_open(self);
                if (!branch.is_none()) {  // None leaves the branch unset, as before any call
                    check_branch(self, method, branch);
                }
                py::setattr(self, field, branch);
                return self;
            },
            {.doc = doc});
}

// Binds a builder module's factory under its name with a trailing underscore and returns that name;
// end() reads the binding at each call (`bound_factory`), so replacing it takes effect.
inline py::str bind_factory(vp::Module module, const char *factory) {
    py::str bound(std::string(factory) + "_");
    py::setattr(module, bound, vp::Module::import("vorl_pipeline.steps._func").attr(factory));
    return bound;
}

inline py::object bound_factory(py::handle module, py::handle bound) { return py::getattr(module, bound); }

// The shared settings of the two-way builders, in constructor order.
inline constexpr const char *kTwoWaySignature =
    "self, parent, condition, output_state=None, input_map=None, retry_config=None, error_handler=None, "
    "cache=None, name=None";

struct TwoWayBuilder {
    const char *class_name;
    const char *doc;
    const char *factory;
    std::vector<const char *> branch_fields;  // set to None by the constructor
    std::vector<std::pair<const char *, const char *>> required;  // (field, message), tested in order
    FieldMap factory_keywords;
};

// IfElseComposer, GuardComposer and ToggleComposer: one constructor, setters, and end().
inline vp::ClassBuilder two_way_builder(vp::Module module, const TwoWayBuilder &spec) {
    py::str factory = bind_factory(module, spec.factory);
    vp::ClassBuilder cls(module, spec.class_name);
    cls.doc(spec.doc)
        .def("__init__", kTwoWaySignature,
             [fields = spec.branch_fields](vp::Args &a) {
                 py::handle self = a["self"];
                 store_settings(self, a);
                 for (const char *field : fields) {
                     py::setattr(self, field, py::none());
                 }
             })
        .def("end", vp::Signature("self").returns(composer_type()),
             vp::Captures{module, factory},
             [required = spec.required, keywords = spec.factory_keywords](py::handle module, py::handle factory,
                                                                           py::object self) {
                 ensure_open(self);
                 for (const auto &[field, message] : required) {
                     require(self, field, message);
                 }
                 py::object step = bound_factory(module, factory)(**keywords_from_fields(self, keywords));
                 return append_and_close(self, step);
             },
             {.doc = "Builds the step, appends it to the composer's pipeline and returns the composer."});
    return cls;
}

// `head`, then each of `settings` read from its field ("_" + the keyword).
inline FieldMap with_settings(FieldMap head, std::initializer_list<const char *> settings) {
    for (const char *setting : settings) {
        head.emplace_back(setting, std::string("_") + setting);
    }
    return head;
}

// The step settings the two-way factories take after their condition and branches.
inline constexpr std::initializer_list<const char *> kStepSettings = {"output_state", "input_map", "retry_config",
                                                                       "error_handler", "cache", "name"};

}  // namespace vorl::composer
