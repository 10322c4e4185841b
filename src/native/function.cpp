/*
 * Implements the Python callable type behind native functions, from creation through calls to
 * garbage collection. A call enters through the vectorcall hook, is bound into one slot per
 * parameter, and is then handed to the type-erased body together with the captures tuple; an async
 * body yields a coroutine instead of a result. Each function object owns its spec, its captures
 * and its attribute dict, while signature and annotations are built on first read and cached. Null
 * captures mark an object the collector has cleared, and calls check for that before binding.
 */
#include "native/function.hpp"

#include "native/function.parts.hpp"
#include "native/support.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vp {

// ---------------------------------------------------------------- the function type

namespace {

// Instance layout. The object pointers are owned references: signature and annotations stay null
// until first read, and captures becomes null once cleared. spec is a plain owning pointer,
// deleted in function_dealloc.
struct NativeFunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakrefs;
    PyObject *signature;
    PyObject *annotations;
    PyObject *captures;  // tuple
    FunctionSpec *spec;
};

NativeFunctionObject *as_function(PyObject *self) { return reinterpret_cast<NativeFunctionObject *>(self); }

}  // namespace

// Returns the parameter's index, the parameter count when no name matches, or -1 with a Python
// error pending when a comparison fails. Callers must test for the negative value before using it
// as an index.
Py_ssize_t FunctionBinder::keyword_index(const FunctionSpec &s, PyObject *key) {
    const size_t count = s.params.size();
    // The names of *args and **kwargs are not addressable by keyword, so a keyword spelled like
    // one of them counts as unknown.
    auto named = [&s](size_t j) {
        const ParamKind kind = s.params[j].kind;
        return kind != ParamKind::VarPositional && kind != ParamKind::VarKeyword;
    };
    // Parameter names are interned, so a pointer match usually settles the lookup without
    // comparing strings. The second pass catches equal keys that are different objects, such as
    // names built at run time and passed through **.
    for (size_t j = 0; j < count; ++j) {
        if (s.params[j].name_object.ptr() == key && named(j)) {
            return static_cast<Py_ssize_t>(j);
        }
    }
    for (size_t j = 0; j < count; ++j) {
        if (named(j)) {
            const int equal = PyObject_RichCompareBool(key, s.params[j].name_object.ptr(), Py_EQ);
            if (equal != 0) {
                return equal < 0 ? -1 : static_cast<Py_ssize_t>(j);
            }
        }
    }
    return static_cast<Py_ssize_t>(count);
}

// Fills out.values_ in parallel with s.params; an empty slot means not bound yet. Returns false
// with a Python error pending. Bit j of given_ records that the caller supplied parameter j, so
// slots filled later from defaults leave it clear; the shifts need indexes below 64.
bool FunctionBinder::bind(FunctionSpec &s, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Args &out) {
    const size_t count = s.params.size();
    out.values_.resize(count);
    out.params_ = &s.params;
    size_t n = static_cast<size_t>(nargs);
    size_t take = std::min(n, s.positional);
    for (size_t i = 0; i < take; ++i) {
        out.values_[i] = py::reinterpret_borrow<py::object>(args[i]);
        out.given_ |= std::uint64_t{1} << i;
    }
    // surplus positional arguments are refused once the keywords are bound: their faults come first
    const bool surplus = n > s.positional && s.var_positional < 0;
    if (n > s.positional && s.var_positional >= 0) {
        // With one positional parameter and three arguments, the tuple holds args[1] and args[2].
        // PyTuple_SET_ITEM steals a reference, hence the new one taken for each borrowed argument.
        py::tuple rest(n - s.positional);
        for (size_t i = s.positional; i < n; ++i) {
            PyTuple_SET_ITEM(rest.ptr(), i - s.positional, Py_NewRef(args[i]));
        }
        out.values_[s.var_positional] = std::move(rest);
        out.given_ |= std::uint64_t{1} << s.var_positional;
    }
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            // Vectorcall places keyword values right after the positional ones: with nargs 2, the
            // value of the first keyword is args[2].
            PyObject *value = args[nargs + k];
            const Py_ssize_t found = keyword_index(s, key);
            if (found < 0) {
                return false;
            }
            const size_t index = static_cast<size_t>(found);
            // A positional-only name does not claim the keyword. For "a, /, **kw", the call f(1,
            // a=2) binds a to 1 and puts a=2 into kw; without **kw the keyword is refused.
            const bool positional_only = index < count && s.params[index].kind == ParamKind::PositionalOnly;
            if (index < count && !positional_only) {
                // The slot is already full when the same parameter was also passed by position, as
                // in f(1, a=2) for "a".
                if (out.values_[index]) {
                    return fail(s, "got multiple values for argument '%U'", key);
                }
                out.values_[index] = py::reinterpret_borrow<py::object>(value);
                out.given_ |= std::uint64_t{1} << index;
            } else if (s.var_keyword >= 0) {
                auto &extra = out.values_[s.var_keyword];
                // The dict is made on the first extra keyword, which also sets its given_ bit.
                // Without extras the loop below supplies an empty dict and the bit stays clear.
                if (!extra) {
                    extra = py::dict();
                    out.given_ |= std::uint64_t{1} << s.var_keyword;
                }
                if (PyDict_SetItem(extra.ptr(), key, value) < 0) {
                    return false;
                }
            } else if (positional_only) {
                return fail(s, "got some positional-only arguments passed as keyword arguments: '%U'", key);
            } else {
                return fail(s, "got an unexpected keyword argument '%U'", key);
            }
        }
    }
    // Must run before defaults are filled in, because the message counts keyword-only slots that
    // hold a value.
    if (surplus) {
        return too_many_positional(s, out, n);
    }
    bool missing_positional = false;
    bool missing_keyword = false;
    for (size_t j = 0; j < count; ++j) {
        if (out.values_[j]) {
            continue;
        }
        const Param &p = s.params[j];
        if (p.kind == ParamKind::VarPositional) {
            out.values_[j] = py::tuple();
        } else if (p.kind == ParamKind::VarKeyword) {
            out.values_[j] = py::dict();
        } else if (p.default_value) {
            // The default object itself is shared, so a mutable default keeps its changes between
            // calls, as in Python.
            out.values_[j] = p.default_value;
        } else if (p.kind == ParamKind::KeywordOnly) {
            missing_keyword = true;
        } else {
            missing_positional = true;
        }
    }
    if (missing_positional || missing_keyword) {
        // Missing positional arguments are reported first; keyword-only ones are named only when
        // no positional one is missing.
        return missing(s, out, !missing_positional);
    }
    return true;
}

namespace {

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    NativeFunctionObject *self = as_function(callable);
    FunctionSpec &spec = *self->spec;
    if (!self->captures) {
        PyErr_Format(PyExc_RuntimeError, "native function %U was cleared by the garbage collector",
                     spec.qualname.ptr());
        return nullptr;
    }
    // PyVectorcall_NARGS strips the flag bit that callers may set in nargsf, so the raw value must
    // not be used as a count. The captures tuple is passed with capture_count so the adapter can
    // split body parameters: with two captures, body parameter 3 reads bound slot 1.
    return answering([&]() -> py::object {
        Args bound;
        if (!FunctionBinder::bind(spec, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) {
            return py::object();  // the binding's error stays pending, untouched
        }
        if (spec.body.is_async()) {
            Coro coro = spec.body.call_async(bound, self->captures, spec.capture_count);
            return std::move(coro).into_python(spec.name, spec.qualname, callable);
        }
        py::object result = spec.body.call(bound, self->captures, spec.capture_count);
        // A null object returned by the body becomes None, since a null result would tell the
        // interpreter that an error is pending.
        return result ? result : py::none();
    });
}

// Access through the class passes no instance and gives the function itself; access through an
// instance gives a bound method that prepends it to the arguments.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %S at %p>", as_function(self)->spec->qualname.ptr(), self);
}

// A string returned from __reduce__ makes pickle store a reference to a global of that name, so
// unpickling looks the function up instead of rebuilding it.
PyObject *function_reduce(PyObject *self, PyObject *) {
    PyObject *qualname = PyObject_GetAttrString(self, "__qualname__");
    return qualname;
}

PyObject *get_signature(PyObject *self, void *) {
    NativeFunctionObject *f = as_function(self);
    return answering([f] {
        if (!f->signature) {
            f->signature = functions::signature_of(*f->spec);
        }
        return py::reinterpret_borrow<py::object>(f->signature);
    });
}

// Deleting the attribute arrives as a null value, which empties the cache; the next read then
// rebuilds the signature from the spec.
int set_signature(PyObject *self, PyObject *value, void *) {
    Py_XSETREF(as_function(self)->signature, Py_XNewRef(value));
    return 0;
}

PyObject *get_annotations(PyObject *self, void *) {
    NativeFunctionObject *f = as_function(self);
    return answering([f] {
        if (!f->annotations) {
            f->annotations = functions::annotations_of(*f->spec);
        }
        return py::reinterpret_borrow<py::object>(f->annotations);
    });
}

// Deletion passes null and is accepted, resetting the cache. Any other value must be a dict, so
// None is refused.
int set_annotations(PyObject *self, PyObject *value, void *) {
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

// Sync functions raise AttributeError so that hasattr and getattr with a default see no marker;
// inspect checks for its own sentinel object here.
PyObject *get_coroutine_marker(PyObject *self, void *) {
    if (!as_function(self)->spec->body.is_async()) {
        PyErr_SetString(PyExc_AttributeError, "_is_coroutine_marker");
        return nullptr;
    }
    return answering([]() -> py::object { return VP_IMPORT("inspect", "_is_coroutine_mark"); });
}

// Reports the references this object owns, including those inside the spec, so cycles through
// defaults or annotations can be found. The type is visited because instances of heap types hold a
// reference to it.
int function_traverse(PyObject *self, visitproc visit, void *arg) {
    NativeFunctionObject *f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(f->annotations);
    Py_VISIT(f->captures);
    for (auto &p : f->spec->params) {
        Py_VISIT(p.default_value.ptr());
        Py_VISIT(p.annotation.ptr());
    }
    Py_VISIT(f->spec->return_annotation.ptr());
    return 0;
}

int function_clear(PyObject *self) {
    NativeFunctionObject *f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->captures);  // a call after this raises rather than reading the body's captures
    // Releasing a default can run arbitrary Python code. Captures are already null by then, so a
    // call made from that code stops before binding against half-cleared parameters.
    for (auto &p : f->spec->params) {
        p.default_value = py::object();
        p.annotation = py::object();
    }
    f->spec->return_annotation = py::object();
    return 0;
}

// Untracking comes first so the collector cannot traverse a partly destroyed object, and weak
// references are cleared while the fields are still intact. The type is read before tp_free
// because self is gone afterwards, and its reference is dropped last.
void function_dealloc(PyObject *self) {
    NativeFunctionObject *f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) {
        PyObject_ClearWeakRefs(self);
    }
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->captures);
    delete f->spec;
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"_is_coroutine_marker", get_coroutine_marker, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These special member names are read when the type is created and set its dict, weakref and
// vectorcall offsets; without them the interpreter would not find those fields.
PyMemberDef function_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(NativeFunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(NativeFunctionObject, weakrefs), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *make_function_type() {
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
        {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
        {Py_tp_methods, function_methods},
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
        {0, nullptr},
    };
    // The method-descriptor flag lets the interpreter call obj.f(x) by passing obj as the first
    // argument without creating a bound method, which matches function_descr_get. Instantiation
    // from Python is disallowed because an object needs a spec that only new_function provides.
    static PyType_Spec spec = {
        "vorl_pipeline.native_function",
        sizeof(NativeFunctionObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    PyObject *type = PyType_FromSpec(&spec);
    if (!type) {
        throw py::error_already_set();
    }
    return reinterpret_cast<PyTypeObject *>(type);
}

py::object new_function(std::unique_ptr<FunctionSpec> spec, Captures captures, const std::string &module,
                        const FunctionOptions &options, const std::vector<Signature> &overloads) {
    py::tuple captured(captures.size());
    // Rejects null captures by index, then moves each reference into the tuple, which steals it.
    // If a later capture is null, the tuple releases those already moved.
    for (size_t i = 0; i < captures.size(); ++i) {
        if (!captures[i]) {
            throw std::invalid_argument(std::string(py::str(spec->qualname)) + ": capture " + std::to_string(i) +
                                        " is null");
        }
        PyTuple_SET_ITEM(captured.ptr(), i, captures[i].release().ptr());
    }
    py::dict dict;
    dict["__name__"] = spec->name;
    dict["__qualname__"] = spec->qualname;
    dict["__module__"] = py::str(module);
    dict["__doc__"] = options.doc ? py::object(py::str(options.doc)) : py::object(py::none());
    if (options.abstract) {
        dict["__isabstractmethod__"] = true;
    }
    if (!overloads.empty()) {
        dict["__overloads__"] = functions::overloads_of(overloads);
    }
    // PyObject_GC_New leaves the fields uninitialised, so each one must be set before tracking
    // makes the object visible to the collector. The steps that can throw come before this point;
    // ownership passes through release() only after allocation succeeds.
    auto *self = PyObject_GC_New(NativeFunctionObject, function_type());
    if (!self) {
        throw py::error_already_set();
    }
    self->vectorcall = function_vectorcall;
    self->weakrefs = nullptr;
    self->signature = nullptr;
    self->annotations = nullptr;
    self->captures = captured.release().ptr();
    self->dict = dict.release().ptr();
    self->spec = spec.release();
    PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(self));
}

}  // namespace

// Created on first use and kept for the life of the process. If creation throws, the static stays
// uninitialised and the next call tries again.
PyTypeObject *function_type() {
    static PyTypeObject *type = make_function_type();
    return type;
}

namespace detail {

// Matches by identity and replaces every matching slot. Objects of another type are ignored, and a
// cleared function has no captures to scan.
void replace_capture(py::handle function, py::handle placeholder, py::handle value) {
    if (Py_TYPE(function.ptr()) != function_type()) {
        return;
    }
    PyObject *captures = as_function(function.ptr())->captures;
    for (Py_ssize_t i = 0; captures && i < PyTuple_GET_SIZE(captures); ++i) {
        if (PyTuple_GET_ITEM(captures, i) == placeholder.ptr()) {
            // The tuple is the function's own, never handed out: its slots may change.
            PyObject *old = PyTuple_GET_ITEM(captures, i);
            // The new value goes in before the old one is released, so code run by that release
            // sees a valid slot.
            PyTuple_SET_ITEM(captures, i, Py_NewRef(value.ptr()));
            Py_DECREF(old);
        }
    }
}

// Nulling the source's impl_ passes ownership on, so its destructor skips destroy_ and the
// callable is freed once.
Body::Body(Body &&other) noexcept
    : impl_(std::exchange(other.impl_, nullptr)), destroy_(other.destroy_), shape_(other.shape_), sync_(other.sync_),
      async_(other.async_) {}

Body::~Body() {
    if (impl_) {
        destroy_(impl_);
    }
}

py::object make(const std::string &name, const std::string &qualname, const std::string &module, Signature &&signature,
                Captures &&captures, Body &&body, const FunctionOptions &options) {
    // Overloads are taken out before the signature is moved into the spec; they end up only in
    // __overloads__ and play no part in binding. The capture count is likewise read before the
    // captures are moved.
    std::vector<Signature> overloads = std::move(signature.overloads);
    auto spec = std::make_unique<FunctionSpec>(name, qualname, std::move(signature), std::move(body), captures.size());
    return new_function(std::move(spec), std::move(captures), module, options, overloads);
}

// Uses the name as the qualified name too, and replaces an existing module attribute of that name.
py::object define(Module module, const char *name, Signature &&signature, Captures &&captures, Body &&body,
                  const FunctionOptions &options) {
    py::object f = make(name, name, py::str(module.attr("__name__")), std::move(signature), std::move(captures),
                        std::move(body), options);
    module.attr(name) = f;
    return f;
}

}  // namespace detail

}  // namespace vp
