// Real Python classes with native methods, made through types.new_class so metaclasses,
// __prepare__, generic bases and class keywords (such as the core library's abstract=True) work.
// Instance state lives in the instance __dict__; users subclass and override as usual, and C++
// calls overridable methods through attribute lookup on the instance.
#pragma once

#include "native/function.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace vp {
namespace py = pybind11;

class ClassBuilder {
public:
    ClassBuilder(py::module_ module, std::string name, py::tuple bases = py::tuple(),
                 py::dict keywords = py::dict());

    ClassBuilder &doc(const char *text);
    // Instance methods (abstract when options.abstract).
    ClassBuilder &def(const char *name, Signature signature, SyncImpl impl, FunctionOptions options = {});
    ClassBuilder &def_async(const char *name, Signature signature, AsyncImpl impl, FunctionOptions options = {});
    ClassBuilder &def_classmethod(const char *name, Signature signature, SyncImpl impl,
                                  FunctionOptions options = {});
    ClassBuilder &def_async_classmethod(const char *name, Signature signature, AsyncImpl impl,
                                        FunctionOptions options = {});
    ClassBuilder &def_staticmethod(const char *name, Signature signature, SyncImpl impl,
                                   FunctionOptions options = {});
    // A property; the getter takes (self), the setter (self, value). Abstract when options.abstract.
    ClassBuilder &def_property(const char *name, SyncImpl getter, SyncImpl setter = nullptr,
                               FunctionOptions options = {});
    // Any other class-body entry (constants, annotations dict, model_config, nested objects).
    ClassBuilder &attr(const char *name, py::object value);
    // A field annotation (collected into __annotations__ in order).
    ClassBuilder &annotate(const char *name, py::object annotation);

    // Creates the class; sets it on the module unless `exported` is false.
    py::object build(bool exported = true);

    const std::string &qualname() const { return name_; }

private:
    py::object method(const char *name, Signature signature, SyncImpl impl, FunctionOptions options);

    py::module_ module_;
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

// Standard-library record factories with an importable __module__.
py::object make_typeddict(py::module_ module, const char *name, py::dict fields, bool total = true,
                          bool exported = true);
py::object make_frozen_dataclass(py::module_ module, const char *name, py::list fields, py::dict namespace_ = py::dict(),
                                 bool exported = true);
py::object make_str_enum(py::module_ module, const char *name, py::list members, bool exported = true);

}  // namespace vp
