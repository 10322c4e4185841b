// Whether an object finds a class's own members: the one test behind every "run the native body unless the user
// overrides it", and the reads of instance fields on hot paths. See CONTRIBUTING.md, "Native bodies and overrides".
#pragma once

#include "native/support.hpp"

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace vp {
namespace py = pybind11;

// ---- what attribute lookup reads ---------------------------------------------------------------------------

// The entry `type.<name>` finds along the class's MRO (borrowed; null when none), neither bound nor called.
inline PyObject *class_entry(PyTypeObject *type, PyObject *name) { return _PyType_Lookup(type, name); }
// obj's instance __dict__ (borrowed; null when it has none).
inline PyObject *instance_dict(py::handle obj) {
    PyObject **slot = _PyObject_GetDictPtr(obj.ptr());
    return slot ? *slot : nullptr;
}
// `obj.__dict__[name]` borrowed from obj's own attribute dict, without looking through its class; null when obj
// has no attribute dict or the key is absent. Raises what the lookup raises.
inline PyObject *instance_dict_entry(py::handle obj, py::handle name) {
    PyObject *dict = instance_dict(obj);
    return dict ? dict_entry(dict, name) : nullptr;
}
// Whether type(obj) looks attributes up as object does: no __getattribute__ or __getattr__ of its own.
inline bool plain_attribute_lookup(py::handle obj) { return Py_TYPE(obj.ptr())->tp_getattro == PyObject_GenericGetAttr; }
// Whether `type` has a __getattribute__ other than object's, which decides what `obj.<name>` is (a __getattr__
// alone still lets the class and instance dicts answer first).
bool looks_up_attributes_itself(PyTypeObject *type);

// Keeps the class entry each name resolves to on `cls` as it is now (every name of its bases' and its own
// __dict__), for the life of the process: the bridge calls it for each class it has made.
void keep_own_members(py::handle cls);
// The entry `cls.<name>` resolved to when the bridge made `cls` (borrowed; null when it had none); for a
// class made elsewhere, the one it resolves to now.
PyObject *own_member(PyTypeObject *cls, PyObject *name);
// Whether `type.<name>` is anything but `base`'s own entry: an override on `type`, or a replacement (or
// deletion) on `base` or one of its bases since `base` was made. Restoring the entry makes it the own again.
inline bool replaces_own_member(PyTypeObject *type, PyTypeObject *base, PyObject *name) {
    return class_entry(type, name) != own_member(base, name);
}

// ---- answers kept per class ----------------------------------------------------------------------------------

// One answer about a class (and a base it is compared with), by class, kept while neither's version tag changes
// (a member assigned on the class or on any of its bases gives it a new one); no reference is held.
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

// ---- the test: does obj find base's own members? -----------------------------------------------------------

// Whether `obj.<name>` may find something other than `base`'s own class entry: a __getattribute__ of its class
// (looks_up_attributes_itself), an override on type(obj) or a replacement of the entry (replaces_own_member), or
// a value in obj's instance __dict__ (read without binding methods). Uncached: OwnMembers is the same test for a
// fixed list of names on a hot path.
bool overrides(py::handle obj, py::handle base, py::handle name);
bool overrides(py::handle obj, py::handle base, const char *name);

// The test of `overrides` for a fixed list of names (at most 32, interned and alive for the process), with what the
// class says kept per class by version tag and the instance dict read at every call (assigning an attribute on an
// instance changes its dict without any version seeing it).
class OwnMembers {
  public:
    OwnMembers(std::initializer_list<py::handle> names);

    // Whether obj finds every name as base's own.
    bool inherited(py::handle obj, py::handle base);
    // Whether obj may find the name at `index` other than as base's own (only that name's instance entry is read).
    bool replaces(py::handle obj, py::handle base, size_t index);

  private:
    // The names type(obj) replaces, a bit each.
    uint32_t replaced_by_class(PyTypeObject *type, PyTypeObject *base);

    std::vector<py::handle> names_;
    ClassAnswers<uint32_t> classes_;
};

// ---- native bodies of class entries ------------------------------------------------------------------------

// Native bodies registered for the class entries of one member (each registry serves one name), run directly,
// without attribute lookup and argument binding, while `obj.<name>` finds a registered entry: the test of
// OwnMembers, against the registering class, with what the class finds kept per class by version tag. Entries are
// kept for the process.
template <typename Body>
class NativeBodies {
  public:
    struct Entry {
        PyObject *entry;  // the class's own entry (a strong reference)
        PyObject *cls;    // the registering class (a strong reference)
        Body body;
    };

    // Registers `cls`'s own entry of `name` (interned, alive for the process) as `body`, once the class is built.
    void add(py::handle cls, py::handle name, Body body) {
        if (name_ && name.ptr() != name_) {
            throw std::logic_error("a registry of native bodies serves one member");
        }
        name_ = name.ptr();
        if (PyObject *own = class_entry(reinterpret_cast<PyTypeObject *>(cls.ptr()), name_)) {
            entries_.push_back({Py_NewRef(own), cls.inc_ref().ptr(), body});
        }
    }

    // The entry `obj.<name>` finds, or null when it finds an unregistered one (a subclass's, an instance's own,
    // or whatever a __getattribute__ of its class answers).
    const Entry *find(py::handle obj) {
        if (!name_) {
            return nullptr;
        }
        PyTypeObject *type = Py_TYPE(obj.ptr());
        const Entry *found = classes_.get(type, nullptr, [&]() -> const Entry * {
            if (looks_up_attributes_itself(type)) {
                return nullptr;
            }
            PyObject *entry = class_entry(type, name_);
            for (const Entry &registered : entries_) {
                if (registered.entry == entry) {
                    return &registered;
                }
            }
            return nullptr;
        });
        PyObject *dict = found ? instance_dict(obj) : nullptr;
        return dict && dict_entry(dict, name_) ? nullptr : found;
    }

    const std::deque<Entry> &entries() const { return entries_; }

  private:
    PyObject *name_ = nullptr;
    std::deque<Entry> entries_;  // a deque: the answers kept per class point into it as later modules add theirs
    ClassAnswers<const Entry *> classes_;
};

// ---- instance fields ---------------------------------------------------------------------------------------

// `obj.<name>` for one name (interned, alive for the process), made once per call site. When the class gives
// the name no data descriptor and no __getattribute__ of its own, the instance dict answers first, as attribute
// lookup does, without a walk of the class's bases on each read; everything else takes the usual lookup.
class InstanceField {
  public:
    explicit InstanceField(py::handle name) : name_(name) {}

    py::object operator()(py::handle obj);

  private:
    py::handle name_;
    ClassAnswers<> classes_;
};

}  // namespace vp

// `obj.<name>` through the InstanceField of this call site.
#define VP_FIELD(obj, name)                                                             \
    ([]() -> ::vp::InstanceField & {                                                    \
        static ::vp::InstanceField field_{VP_STR(name)};                                \
        return field_;                                                                  \
    }()(obj))
