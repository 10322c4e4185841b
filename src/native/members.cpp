/*
 * Decides whether an attribute lookup still reaches the entry a class was built with, by comparing
 * entry pointers instead of binding or calling anything. A snapshot taken per class is the
 * reference, and the current entry along the MRO is compared with it. Answers about classes are
 * cached by version tag, while instance dicts are read afresh on each call.
 */
#include "native/members.hpp"

namespace vp {

bool looks_up_attributes_itself(PyTypeObject *type) {
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        return false;
    }
    static PyObject *const name = PyUnicode_InternFromString("__getattribute__");
    // A class that defines only `__getattr__` also leaves the generic slot, but still inherits
    // object's `__getattribute__`, so the two entries match and the result is false.
    return class_entry(type, name) != class_entry(&PyBaseObject_Type, name);
}

namespace {

// The classes the bridge made, each kept with a dict of the entries its names resolved to then.
std::unordered_map<PyTypeObject *, PyObject *> &own_members_by_class() {
    static auto *kept = new std::unordered_map<PyTypeObject *, PyObject *>();  // never destroyed, as its classes
    return *kept;
}

// Whether obj's instance dict holds `name`.
bool instance_holds(py::handle obj, PyObject *name) {
    PyObject *dict = instance_dict(obj);
    return dict && dict_entry(dict, name);
}

}  // namespace

void keep_own_members(py::handle cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    py::dict members;
    for (py::handle klass : py::reinterpret_borrow<py::tuple>(type->tp_mro)) {
        py::dict own = py::reinterpret_steal<py::dict>(PyType_GetDict(reinterpret_cast<PyTypeObject *>(klass.ptr())));
        for (auto entry : own) {
            // The MRO only supplies the names; each value is resolved from `type` itself, so a
            // name defined in both a class and its base gets the entry that wins.
            members[entry.first] = py::handle(class_entry(type, entry.first.ptr()));
        }
    }
    // The map takes over the dict and a class reference only when the entry is new. On a repeated
    // call the first snapshot stays and the new dict is freed.
    auto [kept, added] = own_members_by_class().try_emplace(type, members.ptr());
    if (added) {
        cls.inc_ref();
        members.release();
    }
}

PyObject *own_member(PyTypeObject *cls, PyObject *name) {
    const auto &kept = own_members_by_class();
    auto found = kept.find(cls);
    // A name absent from a snapshot gives null without a fresh lookup, so a member added to the
    // class later counts as a replacement.
    return found == kept.end() ? class_entry(cls, name) : dict_entry(found->second, name);
}

bool overrides(py::handle obj, py::handle base, py::handle name) {
    if (!PyType_Check(base.ptr())) {
        PyErr_Format(PyExc_TypeError, "overrides() needs a class, not %.100s", Py_TYPE(base.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyTypeObject *type = Py_TYPE(obj.ptr());
    // A value in the instance dict counts even where a data descriptor would win, so true means
    // the name may be overridden.
    return looks_up_attributes_itself(type) ||
           replaces_own_member(type, reinterpret_cast<PyTypeObject *>(base.ptr()), name.ptr()) ||
           instance_holds(obj, name.ptr());
}

bool overrides(py::handle obj, py::handle base, const char *name) {
    py::object interned = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
    if (!interned) {
        throw py::error_already_set();
    }
    return overrides(obj, base, interned);
}

OwnMembers::OwnMembers(std::initializer_list<py::handle> names) : names_(names) {
    // The answer for a class is a uint32_t with one bit per name, so index 31 is the last that
    // fits.
    if (names_.size() > 32) {
        throw std::logic_error("OwnMembers takes at most 32 names");
    }
}

uint32_t OwnMembers::replaced_by_class(PyTypeObject *type, PyTypeObject *base) {
    return classes_.get(type, base, [&] {
        uint32_t bits = 0;
        const bool itself = looks_up_attributes_itself(type);
        for (size_t i = 0; i < names_.size(); ++i) {
            if (itself || replaces_own_member(type, base, names_[i].ptr())) {
                // With three names and only the second overridden, bits is 2: `inherited` sees a
                // nonzero value and `replaces` with index 1 finds its bit. A class with its own
                // `__getattribute__` sets all three, giving 7.
                bits |= uint32_t{1} << i;
            }
        }
        return bits;
    });
}

bool OwnMembers::inherited(py::handle obj, py::handle base) {
    if (replaced_by_class(Py_TYPE(obj.ptr()), reinterpret_cast<PyTypeObject *>(base.ptr()))) {
        return false;
    }
    PyObject *dict = instance_dict(obj);
    if (dict) {
        for (py::handle name : names_) {
            if (dict_entry(dict, name)) {
                return false;
            }
        }
    }
    return true;
}

// `index` must be below the number of names given to the constructor; it is not checked here.
bool OwnMembers::replaces(py::handle obj, py::handle base, size_t index) {
    if (replaced_by_class(Py_TYPE(obj.ptr()), reinterpret_cast<PyTypeObject *>(base.ptr())) & (uint32_t{1} << index)) {
        return true;
    }
    return instance_holds(obj, names_[index].ptr());
}

py::object InstanceField::operator()(py::handle obj) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    const bool dict_first = classes_.get(type, nullptr, [&] {
        PyObject *entry = class_entry(type, name_.ptr());
        // An entry whose type has `tp_descr_set` is a data descriptor, which takes precedence over
        // the instance dict, so such names must use the full lookup.
        return !looks_up_attributes_itself(type) && (!entry || !Py_TYPE(entry)->tp_descr_set);
    });
    if (dict_first) {
        if (PyObject *dict = instance_dict(obj)) {
            if (PyObject *value = dict_entry(dict, name_)) {
                return py::reinterpret_borrow<py::object>(value);
            }
        }
    }
    // This also serves names missing from the instance dict, so class attributes, `__getattr__`
    // and the usual AttributeError behave as normal.
    PyObject *value = PyObject_GetAttr(obj.ptr(), name_.ptr());
    if (!value) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace vp
