// Real Python classes with native methods, made through types.new_class so metaclasses,
// __prepare__, generic bases and class keywords (such as the core library's abstract=True) work.
// Instance state lives in the instance __dict__; users subclass and override as usual, and C++
// calls overridable methods through attribute lookup on the instance.
#pragma once

#include "native/function.hpp"

#include "native/python.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vp {
namespace py = pybind11;

// What a property shows type checkers: the type its getter answers and the one its setter takes (null: none).
struct PropertyTypes {
    py::object get;
    py::object set;
};

class ClassBuilder {
public:
    ClassBuilder(Module module, std::string name, py::tuple bases = py::tuple(),
                 py::dict keywords = py::dict());

    ClassBuilder &doc(const char *text);

    // Out of line: every module builds one.
    ClassBuilder(ClassBuilder &&) noexcept;
    ClassBuilder &operator=(ClassBuilder &&) noexcept;
    ~ClassBuilder();

    // Instance methods (abstract when options.abstract); bodies as for vp::make_function.
    template <typename F>
    ClassBuilder &def(const char *name, Signature signature, Captures captures, F impl, FunctionOptions options = {}) {
        return add_function(name, std::move(signature), std::move(captures), detail::sync_body(std::move(impl)),
                            options);
    }
    template <typename F>
    ClassBuilder &def(const char *name, Signature signature, F impl, FunctionOptions options = {}) {
        return add_function(name, std::move(signature), Captures{}, detail::sync_body(std::move(impl)), options);
    }
    template <typename F>
    ClassBuilder &def_async(const char *name, Signature signature, Captures captures, F impl,
                            FunctionOptions options = {}) {
        return add_function(name, std::move(signature), std::move(captures), detail::async_body(std::move(impl)),
                            options);
    }
    template <typename F>
    ClassBuilder &def_async(const char *name, Signature signature, F impl, FunctionOptions options = {}) {
        return add_function(name, std::move(signature), Captures{}, detail::async_body(std::move(impl)), options);
    }
    template <typename F>
    ClassBuilder &def_classmethod(const char *name, Signature signature, F impl, FunctionOptions options = {}) {
        return add_wrapped("classmethod", name, std::move(signature), detail::sync_body(std::move(impl)), options);
    }
    template <typename F>
    ClassBuilder &def_async_classmethod(const char *name, Signature signature, F impl, FunctionOptions options = {}) {
        return add_wrapped("classmethod", name, std::move(signature), detail::async_body(std::move(impl)), options);
    }
    template <typename F>
    ClassBuilder &def_staticmethod(const char *name, Signature signature, F impl, FunctionOptions options = {}) {
        return add_wrapped("staticmethod", name, std::move(signature), detail::sync_body(std::move(impl)), options);
    }
    // A read-only property; the getter takes (self). Abstract when options.abstract.
    template <typename Getter>
    ClassBuilder &def_property(const char *name, Getter getter, FunctionOptions options = {}) {
        return add_property(name, detail::sync_body(std::move(getter)), nullptr, options);
    }
    // A property with a setter taking (self, value).
    template <typename Getter, typename Setter>
    ClassBuilder &def_property(const char *name, Getter getter, Setter setter, FunctionOptions options = {}) {
        detail::Body fset = detail::sync_body(std::move(setter));
        return add_property(name, detail::sync_body(std::move(getter)), &fset, options);
    }
    // The same, with the types it shows.
    template <typename Getter, typename Setter>
    ClassBuilder &def_property(const char *name, PropertyTypes types, Getter getter, Setter setter,
                               FunctionOptions options = {}) {
        detail::Body fset = detail::sync_body(std::move(setter));
        return add_property(name, detail::sync_body(std::move(getter)), &fset, options, types);
    }
    // Any other class-body entry (constants, annotations dict, model_config, nested objects).
    ClassBuilder &attr(const char *name, py::object value) { return add(name, std::move(value)); }
    // A field annotation (collected into __annotations__ in order).
    ClassBuilder &annotate(const char *name, py::object annotation);
    // The same, the type written as Python source over the builtins and typing's names (vp::TypeNames):
    // annotate("output_state", "str | None").
    ClassBuilder &annotate(const char *name, const char *type_text);

    // Creates the class; sets it on the module unless `exported` is false.
    py::object build(bool exported = true);

    const std::string &qualname() const { return name_; }

private:
    std::string qualified(const char *name) const;
    ClassBuilder &add(const char *name, py::object member);
    ClassBuilder &add_function(const char *name, Signature &&signature, Captures &&captures, detail::Body &&body,
                               const FunctionOptions &options);
    // `builtin(function)` as the member (classmethod, staticmethod).
    ClassBuilder &add_wrapped(const char *builtin, const char *name, Signature &&signature, detail::Body &&body,
                              const FunctionOptions &options);
    // A property of the getter and, unless null, the setter.
    ClassBuilder &add_property(const char *name, detail::Body &&getter, detail::Body *setter,
                               const FunctionOptions &options, const PropertyTypes &types = {});

    Module module_;
    std::string module_name_;
    std::string name_;
    py::tuple bases_;
    py::dict keywords_;
    std::vector<std::pair<std::string, py::object>> members_;
    py::dict annotations_;
    const char *doc_ = nullptr;
};

// Class-level helpers.
py::object super_of(py::handle cls, py::handle self);  // builtins.super(cls, self)

// A capture standing for the class a method is defined in, as Python's `__class__` cell: `build()`
// puts the class it makes in its place, so the method reaches its own class (for super_of) even
// after a reload has made a new class of the same name.
//     cls.def("run", "self", vp::Captures{vp::defining_class()},
//             [](py::handle klass, py::handle self) { return vp::super_of(klass, self).attr("run")(); });
py::object defining_class();

// Standard-library record factories with an importable __module__.
py::object make_typeddict(Module module, const char *name, py::dict fields, bool total = true,
                          bool exported = true);
py::object make_frozen_dataclass(Module module, const char *name, py::list fields, py::dict namespace_ = py::dict(),
                                 bool exported = true);
py::object make_str_enum(Module module, const char *name, py::list members, bool exported = true);

}  // namespace vp
