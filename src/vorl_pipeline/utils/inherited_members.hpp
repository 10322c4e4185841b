// Whether an object finds some members where a base class has them: no override on its class, none in its
// instance dict. The class-level answer is kept per class and version tag, so that a class changed later (a
// method assigned on it or on a base) is looked at afresh; the instance dict is read at every call.
#pragma once

#include "native/bridge.hpp"

#include <initializer_list>
#include <unordered_map>
#include <vector>

namespace vorl::members {
namespace py = pybind11;

// The check of a fixed list of member names (interned, alive for the process), made once per call site.
class InheritedCheck {
  public:
    InheritedCheck(std::initializer_list<py::handle> names) : names_(names) {}

    // Whether `obj` finds each of the names where the class `base` has it.
    bool operator()(py::handle obj, py::handle base) {
        auto *type = Py_TYPE(obj.ptr());
        auto *base_type = reinterpret_cast<PyTypeObject *>(base.ptr());
        if (!class_inherits(type, base_type)) {
            return false;
        }
        PyObject **slot = _PyObject_GetDictPtr(obj.ptr());
        if (!slot || !*slot) {
            return true;
        }
        for (py::handle name : names_) {
            int shadowed = PyDict_Contains(*slot, name.ptr());
            if (shadowed < 0) {
                throw py::error_already_set();
            }
            if (shadowed) {
                return false;
            }
        }
        return true;
    }

  private:
    struct Known {
        PyTypeObject *base;
        unsigned int version;  // of the class, when the answer was found
        unsigned int base_version;
        bool inherits;
    };

    bool class_inherits(PyTypeObject *type, PyTypeObject *base) {
        auto found = known_.find(type);
        if (found != known_.end() && found->second.base == base && found->second.version != 0 &&
            found->second.version == type->tp_version_tag && found->second.base_version == base->tp_version_tag) {
            return found->second.inherits;
        }
        bool inherits = true;
        for (py::handle name : names_) {
            inherits = inherits && _PyType_Lookup(type, name.ptr()) == _PyType_Lookup(base, name.ptr());
        }
        // A tag of 0 (none could be given) is never taken for a known version.
        PyUnstable_Type_AssignVersionTag(type);
        PyUnstable_Type_AssignVersionTag(base);
        known_[type] = Known{base, type->tp_version_tag, base->tp_version_tag, inherits};
        return inherits;
    }

    std::vector<py::handle> names_;
    std::unordered_map<PyTypeObject *, Known> known_;  // by class: no reference is held
};

}  // namespace vorl::members
