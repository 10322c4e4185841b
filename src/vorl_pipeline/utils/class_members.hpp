// Member lookups on the hot path of a step run, with what they learn of a class kept per class and version
// tag: a class changed later (a member assigned on it or on a base) is looked at afresh. What an instance
// holds is read at every call.
#pragma once

#include "native/bridge.hpp"

#include <initializer_list>
#include <unordered_map>
#include <vector>

namespace vorl::members {
namespace py = pybind11;

// One answer about a class (and a base it is compared with), by class; no reference is held.
template <typename Answer = bool>
class ClassAnswers {
  public:
    template <typename Find>
    Answer get(PyTypeObject *type, PyTypeObject *base, Find &&find) {
        if (last_type_ == type && current(last_, type, base)) {
            return last_.answer;
        }
        auto known = known_.find(type);
        if (known == known_.end() || !current(known->second, type, base)) {
            Answer answer = find();
            // A tag of 0 (none could be given) is never taken for a known version.
            PyUnstable_Type_AssignVersionTag(type);
            if (base) {
                PyUnstable_Type_AssignVersionTag(base);
            }
            known = known_.insert_or_assign(type, Known{base, type->tp_version_tag, base ? base->tp_version_tag : 0,
                                                        answer})
                        .first;
        }
        last_type_ = type;
        last_ = known->second;
        return last_.answer;
    }

  private:
    struct Known {
        PyTypeObject *base;
        unsigned int version;  // of the class, when the answer was found
        unsigned int base_version;
        Answer answer;
    };

    static bool current(const Known &known, PyTypeObject *type, PyTypeObject *base) {
        return known.base == base && known.version != 0 && known.version == type->tp_version_tag &&
               (!base || known.base_version == base->tp_version_tag);
    }

    std::unordered_map<PyTypeObject *, Known> known_;
    PyTypeObject *last_type_ = nullptr;  // the class asked last, and what is known of it
    Known last_{};
};

// Whether an instance dict holds any of a fixed list of names (interned, alive for the process). Read at every
// call: an attribute set on an instance may change its dict without any version or watcher seeing it.
class InstanceKeys {
  public:
    InstanceKeys(std::initializer_list<py::handle> names) : names_(names) {}

    bool any_in(PyObject *dict) const {
        for (py::handle name : names_) {
            int held = PyDict_Contains(dict, name.ptr());
            if (held < 0) {
                throw py::error_already_set();
            }
            if (held) {
                return true;
            }
        }
        return false;
    }

  private:
    std::vector<py::handle> names_;
};

// Whether an object finds some members as a base class's own (vp::replaces_own_member): no attribute hook of
// its class, no override on its class, no replacement on the base since it was made, none in its instance
// dict. Made once per call site over a fixed list of names (interned, alive for the process).
class InheritedCheck {
  public:
    InheritedCheck(std::initializer_list<py::handle> names) : names_(names), shadowing_(names) {}

    bool operator()(py::handle obj, py::handle base) {
        if (!vp::plain_attribute_lookup(obj)) {
            return false;  // its __getattribute__ decides what obj.<name> is
        }
        auto *type = Py_TYPE(obj.ptr());
        auto *base_type = reinterpret_cast<PyTypeObject *>(base.ptr());
        bool class_inherits = classes_.get(type, base_type, [&] {
            for (py::handle name : names_) {
                if (vp::replaces_own_member(type, base_type, name.ptr())) {
                    return false;
                }
            }
            return true;
        });
        if (!class_inherits) {
            return false;
        }
        PyObject **slot = _PyObject_GetDictPtr(obj.ptr());
        return !slot || !*slot || !shadowing_.any_in(*slot);
    }

  private:
    std::vector<py::handle> names_;
    ClassAnswers<> classes_;
    InstanceKeys shadowing_;
};

// `obj.<name>` for one name (interned, alive for the process), made once per call site. When the class gives
// the name no data descriptor, the instance dict answers first, as attribute lookup does, without a walk of
// the class's bases on each read; everything else takes the usual lookup.
class InstanceField {
  public:
    explicit InstanceField(py::handle name) : name_(name) {}

    py::object operator()(py::handle obj) {
        auto *type = Py_TYPE(obj.ptr());
        if (vp::plain_attribute_lookup(obj) && classes_.get(type, nullptr, [&] {
                PyObject *entry = _PyType_Lookup(type, name_.ptr());
                return !entry || !Py_TYPE(entry)->tp_descr_set;
            })) {
            PyObject **slot = _PyObject_GetDictPtr(obj.ptr());
            if (slot && *slot) {
                if (PyObject *value = vp::dict_entry(*slot, name_)) {
                    return py::reinterpret_borrow<py::object>(value);
                }
            }
        }
        PyObject *value = PyObject_GetAttr(obj.ptr(), name_.ptr());
        if (!value) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(value);
    }

  private:
    py::handle name_;
    ClassAnswers<> classes_;
};

}  // namespace vorl::members

// `obj.<name>` through the InstanceField of this call site.
#define VORL_FIELD(obj, name)                                                           \
    ([]() -> ::vorl::members::InstanceField & {                                         \
        static ::vorl::members::InstanceField field_{VP_STR(name)};                     \
        return field_;                                                                  \
    }()(obj))
