/*
 * Gathers the parts of a Python class and creates it with types.new_class, beside small wrappers
 * over the standard library's record factories. Methods, properties and other entries are stored
 * in order by `add`, and annotations in a dict of their own; `build` writes both into the
 * namespace from a callback. Functions exist before their class does, so they may capture the
 * defining_class placeholder, which `build` swaps for the finished class.
 */
#include "native/classes.hpp"

#include "native/members.hpp"
#include "native/support.hpp"

namespace vp {

ClassBuilder::ClassBuilder(Module module, std::string name, py::tuple bases, py::dict keywords)
    : module_(module), module_name_(py::str(module.attr("__name__"))), name_(std::move(name)), bases_(std::move(bases)),
      keywords_(std::move(keywords)) {}

ClassBuilder::ClassBuilder(ClassBuilder &&) noexcept = default;
ClassBuilder &ClassBuilder::operator=(ClassBuilder &&) noexcept = default;
ClassBuilder::~ClassBuilder() = default;

// For a class `Runner`, `run` gives `Runner.run`.
std::string ClassBuilder::qualified(const char *name) const { return name_ + "." + name; }

ClassBuilder &ClassBuilder::doc(const char *text) {
    // Keeps the pointer, not a copy: the text must live until `build` has run.
    doc_ = text;
    return *this;
}

ClassBuilder &ClassBuilder::add(const char *name, py::object member) {
    // A name added twice is stored twice; in an ordinary dict namespace the later value wins.
    members_.emplace_back(name, std::move(member));
    return *this;
}

ClassBuilder &ClassBuilder::add_function(const char *name, Signature &&signature, Captures &&captures,
                                         detail::Body &&body, const FunctionOptions &options) {
    return add(name, detail::make(name, qualified(name), module_name_, std::move(signature), std::move(captures),
                                  std::move(body), options));
}

ClassBuilder &ClassBuilder::add_wrapped(const char *builtin, const char *name, Signature &&signature,
                                        detail::Body &&body, const FunctionOptions &options) {
    // Wrapped functions get no captures; a classmethod receives its class as the first argument.
    py::object function =
        detail::make(name, qualified(name), module_name_, std::move(signature), Captures{}, std::move(body), options);
    return add(name, Module::import("builtins").attr(builtin)(function));
}

ClassBuilder &ClassBuilder::add_property(const char *name, detail::Body &&getter, detail::Body *setter,
                                         const FunctionOptions &options, const PropertyTypes &types) {
    Signature getter_signature("self");
    Signature setter_signature("self, value");
    if (types.get) {
        getter_signature.returns(types.get);
    }
    if (types.set) {
        setter_signature.annotate("value", types.set);
    }
    py::object fget = detail::make(name, qualified(name), module_name_, std::move(getter_signature), Captures{},
                                   std::move(getter), options);
    // The setter takes default options: a property already counts as abstract when its getter
    // does. Without a setter, None makes assignment raise AttributeError.
    py::object fset = setter ? detail::make(name, qualified(name), module_name_, std::move(setter_signature),
                                            Captures{}, std::move(*setter), FunctionOptions{})
                             : py::object(py::none());
    py::object doc = options.doc ? py::object(py::str(options.doc)) : py::object(py::none());
    return add(name, VP_IMPORT("builtins", "property")(fget, fset, py::none(), doc));
}

ClassBuilder &ClassBuilder::annotate(const char *name, py::object annotation) {
    // Annotating a name again replaces its type but keeps its first position.
    annotations_[name] = std::move(annotation);
    return *this;
}

ClassBuilder &ClassBuilder::annotate(const char *name, const char *type_text) {
    return annotate(name, TypeNames{}(type_text));
}

py::object ClassBuilder::build(bool exported) {
    // The lambda uses the builder through `this`, which is fine because new_class calls it before
    // returning.
    py::object exec_body = make_function("exec_body", name_ + ".exec_body", module_name_, "ns", [this](py::handle ns) {
        // Without this entry, the class would take its module from the Python frame that happens
        // to create it.
        ns["__module__"] = py::str(module_name_);
        ns["__qualname__"] = py::str(name_);
        if (doc_) {
            ns["__doc__"] = py::str(doc_);
        }
        if (py::len(annotations_)) {
            ns["__annotations__"] = annotations_;
        }
        for (auto &[key, value] : members_) {
            ns[py::str(key)] = value;
        }
        // new_class ignores what the callback returns.
        return py::reinterpret_borrow<py::object>(ns);
    });
    // `__set_name__` and `__init_subclass__` hooks run inside this call, before the captures are
    // replaced, so a method they call still sees the placeholder.
    py::object cls = VP_IMPORT("types", "new_class")(py::str(name_), bases_, keywords_, exec_body);
    for (auto &[key, value] : members_) {
        detail::replace_capture(value, defining_class(), cls);
    }
    keep_own_members(cls);
    if (exported) {
        module_.attr(name_.c_str()) = cls;
    }
    return cls;
}

// Both arguments are explicit because the short form `super()` reads them from a Python frame,
// which native methods lack.
py::object super_of(py::handle cls, py::handle self) { return VP_IMPORT("builtins", "super")(cls, self); }

// One plain object, made once and cached, so `build` looks for the same object that the methods
// captured.
py::object defining_class() {
    return py::reinterpret_borrow<py::object>(VP_CACHED(Module::import("builtins").attr("object")()));
}

py::object make_typeddict(Module module, const char *name, py::dict fields, bool total, bool exported) {
    py::object cls = VP_IMPORT("typing", "TypedDict")(name, fields, py::arg("total") = total);
    // TypedDict accepts no module argument, so the module is set afterwards; pickle and type-hint
    // lookups rely on it.
    cls.attr("__module__") = module.attr("__name__");
    if (exported) {
        module.attr(name) = cls;
    }
    return cls;
}

py::object make_frozen_dataclass(Module module, const char *name, py::list fields, py::dict namespace_, bool exported) {
    py::object cls = VP_IMPORT("dataclasses", "make_dataclass")(name, fields, py::arg("namespace") = namespace_,
                                                                py::arg("frozen") = true,
                                                                py::arg("module") = module.attr("__name__"));
    if (exported) {
        module.attr(name) = cls;
    }
    return cls;
}

// Members given as plain strings get their lower-cased names as values (`RED` becomes "red");
// pairs give name and value.
py::object make_str_enum(Module module, const char *name, py::list members, bool exported) {
    py::object cls = VP_IMPORT("enum", "StrEnum")(name, members, py::arg("module") = module.attr("__name__"),
                                                  py::arg("qualname") = name);
    if (exported) {
        module.attr(name) = cls;
    }
    return cls;
}

}  // namespace vp
