/*
 * Carries errors between C++ and Python and wraps the interpreter calls that module code shares.
 * Raising helpers set the pending Python error first and then throw error_already_set, which takes
 * it over; the order matters, as the exception is built from that pending error. Classifiers
 * decide which caught errors a handler may absorb. `with` joins several parts: it enters a context
 * manager, runs a body, hands a failure to the exit method and re-raises it unless suppressed.
 * Much of the rest is reference counting, where a call that steals a reference is given a new one.
 */
#include "native/support.hpp"

#include "native/coroutine.hpp"

#include <unordered_map>

namespace vp {

namespace detail {

namespace {
// `Attr` is either a C string or a handle, both of which attr() accepts, so one body serves the
// two overloads below.
template <typename Attr>
const py::object &fill_import_of(CachedSlot &slot, const char *module, Attr attr) {
    // The pair can live on this stack frame because fill_cached runs the maker before it returns.
    // The lambda captures nothing, as it must convert to a plain function pointer, and gets its
    // names through `context`.
    std::pair<const char *, Attr> names{module, attr};
    return fill_cached(
        slot,
        [](void *context) -> py::object {
            auto *named = static_cast<std::pair<const char *, Attr> *>(context);
            return Module::import(named->first).attr(named->second);
        },
        &names);
}
}  // namespace

const py::object &fill_imported(CachedSlot &slot, const char *module, const char *attr) {
    return fill_import_of(slot, module, attr);
}

const py::object &fill_imported(CachedSlot &slot, const char *module, py::handle attr) {
    return fill_import_of(slot, module, attr);
}

}  // namespace detail

namespace {

// The TypeError `raise` gives for something it cannot raise (in the context of `cause`, if any).
[[noreturn]] void refuse_to_raise(const char *message, py::handle cause) {
    // The error is built as an object, not set directly, so that its context can be attached
    // before it is raised.
    py::object error = py::reinterpret_steal<py::object>(PyObject_CallOneArg(PyExc_TypeError, py::str(message).ptr()));
    if (!error) {
        throw py::error_already_set();
    }
    if (cause && PyExceptionInstance_Check(cause.ptr())) {
        PyException_SetContext(error.ptr(), Py_NewRef(cause.ptr()));
    }
    // Sets the error as it stands, without adding a context, and takes over the reference released
    // here.
    PyErr_SetRaisedException(error.release().ptr());
    throw py::error_already_set();
}

}  // namespace

// `cause` has three states: a null handle means no `from` clause, None means `from None`, and an
// exception instance is chained. Anything else is refused with a TypeError.
[[noreturn]] void raise_instance(py::handle exc, py::handle cause) {
    if (!PyExceptionInstance_Check(exc.ptr())) {
        refuse_to_raise("exceptions must derive from BaseException", cause);
    }
    if (cause.is_none()) {
        PyException_SetCause(exc.ptr(), nullptr);  // `from None`: the context is not shown
    } else if (cause) {
        if (!PyExceptionInstance_Check(cause.ptr())) {
            refuse_to_raise("exception causes must derive from BaseException", py::handle());
        }
        PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
        // A C++ catch block does not make its error the one Python is handling, so the context is
        // set by hand. PyErr_SetObject below replaces it when Python is handling another
        // exception.
        PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    }
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise(py::handle cls, const std::string &message) {
    // If the call itself fails, its own error propagates instead.
    py::object exc = cls(message);
    raise_instance(exc);
}

[[noreturn]] void raise_from(py::handle cls, const std::string &message, py::handle cause) {
    py::object exc = cls(message);
    raise_instance(exc, cause);
}

bool is_base_only(py::handle exc) {
    return !PyObject_TypeCheck(exc.ptr(), reinterpret_cast<PyTypeObject *>(PyExc_Exception));
}

bool is_control_flow(py::handle exc) {
    if (is_base_only(exc)) {
        return true;  // CancelledError, GeneratorExit, KeyboardInterrupt, SystemExit
    }
    // GraphBubbleUp can only exist once langgraph.errors is loaded; never import it just to check.
    static PyObject *bubble_up = nullptr;
    // A failed lookup is not remembered, since the module may be loaded later. Once found, the
    // class is kept with a reference that is not given back, and subclasses match too.
    if (!bubble_up) {
        py::object cls = class_if_loaded("langgraph.errors", "GraphBubbleUp");
        if (!cls || !PyType_Check(cls.ptr())) {
            return false;
        }
        bubble_up = cls.release().ptr();
    }
    return PyObject_TypeCheck(exc.ptr(), reinterpret_cast<PyTypeObject *>(bubble_up));
}

bool is_exception(py::handle exc) { return !is_control_flow(exc); }

py::object catch_exception(const py::error_already_set &e) {
    py::object error = e.value();
    if (!is_exception(error)) {
        throw e;
    }
    return error;
}

// Takes over the reference to `text`. Null means the conversion failed and left an error pending,
// which is cleared. The fallback also serves for text that UTF-8 cannot encode, such as a lone
// surrogate.
static std::string text_or(PyObject *text, const char *fallback) {
    if (!text) {
        PyErr_Clear();
        return fallback;
    }
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text, &size);
    // Copied before the reference is dropped, because `data` points into the string object.
    std::string out = data ? std::string(data, static_cast<size_t>(size)) : std::string(fallback);
    if (!data) {
        PyErr_Clear();
    }
    Py_DECREF(text);
    return out;
}

void raise_pending() { throw py::error_already_set(); }

std::string str_text(py::handle obj) { return py::str(obj).cast<std::string>(); }

std::string repr_text(py::handle obj) { return py::repr(obj).cast<std::string>(); }

std::string type_name(py::handle obj) { return safe_str(py::type::handle_of(obj).attr("__name__")); }

std::string safe_str(py::handle obj, const char *fallback) { return text_or(PyObject_Str(obj.ptr()), fallback); }

std::string safe_repr(py::handle obj, const char *fallback) { return text_or(PyObject_Repr(obj.ptr()), fallback); }

py::object import_if_built(const char *module, const char *attr) {
    try {
        return Module::import(module).attr(attr);
    } catch (py::error_already_set &e) {
        py::object missing = py::getattr(e.value(), "name", py::none());
        // The missing name must be the requested module itself. If `a.b` exists but imports an
        // absent `c`, the error names `c` and is thrown on, as is a missing attribute.
        if (!e.matches(PyExc_ModuleNotFoundError) || !py::str(module).equal(missing)) {
            throw;
        }
        return py::none();
    }
}

py::object class_if_loaded(const char *module, const char *attr) {
    PyObject *loaded = PyImport_GetModule(py::str(module).ptr());
    if (!loaded) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::object();
    }
    PyObject *value = nullptr;
    // A missing attribute gives 0 and a null value, so the caller gets a null object for it just
    // as for an unloaded module.
    int found = PyObject_GetOptionalAttrString(loaded, attr, &value);
    Py_DECREF(loaded);
    if (found < 0) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

// Joins from left to right: three members give `(first | second) | third`. A single member comes
// back unchanged, and an empty list gives a null object.
py::object type_union(std::initializer_list<py::handle> members) {
    py::object result;
    for (py::handle member : members) {
        if (!result) {
            result = py::reinterpret_borrow<py::object>(member);
            continue;
        }
        PyObject *joined = PyNumber_Or(result.ptr(), member.ptr());
        if (!joined) {
            throw py::error_already_set();
        }
        result = py::reinterpret_steal<py::object>(joined);
    }
    return result;
}

TypeNames::TypeNames(std::initializer_list<std::pair<const char *, py::object>> names) {
    names_["Any"] = VP_IMPORT("typing", "Any");
    for (const char *name : {"Callable", "Iterable", "Mapping", "Sequence"}) {
        names_[name] = Module::import("collections.abc").attr(name);
    }
    // Stored last, so a given name replaces a default of the same name.
    for (const auto &[name, value] : names) {
        names_[name] = value;
    }
}

// `names_` serves as the globals; eval adds the builtins to it, which is how names like `str`
// resolve.
py::object TypeNames::operator()(const char *text) const { return VP_IMPORT("builtins", "eval")(text, names_); }

py::object forward_ref(const char *name, const char *module) {
    return VP_IMPORT("typing", "ForwardRef")(name, py::arg("module") = module);
}

// Moves the old value's reference into `previous_` without counting it again. The stack item is
// remembered so that the destructor restores the same one, even if another is on top by then.
HandlingScope::HandlingScope(py::handle error) : state_(PyThreadState_Get()->exc_info), previous_(state_->exc_value) {
    state_->exc_value = Py_NewRef(error.ptr());
}

HandlingScope::~HandlingScope() {
    if (!thread_state_attached()) {
        return;  // the thread is being ended: its exception state stays as it is
    }
    PyObject *handled = state_->exc_value;
    // The old value goes back before the reference is dropped, since freeing the error can run
    // code that looks at the exception state.
    state_->exc_value = previous_;
    Py_XDECREF(handled);
}

py::object context_value(py::handle var) {
    PyObject *value = nullptr;
    if (PyContextVar_Get(var.ptr(), Py_None, &value) < 0) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

void reset_context_var(py::handle var, py::handle token) {
    if (PyContextVar_Reset(var.ptr(), token.ptr()) == 0) {
        return;
    }
    // ValueError: the token was made in another context (or by another variable, which callers rule out).
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
}

namespace detail {

namespace {

// `type(obj).<name>` bound to obj, as the interpreter looks up special methods; null when absent.
py::object special_method(py::handle obj, py::handle name) {
    // Searches the type and its bases, not the instance, and returns a borrowed reference without
    // setting an error. It is made owned before binding, which may run Python code.
    PyObject *found = _PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr());
    if (!found) {
        return py::object();
    }
    py::object attr = py::reinterpret_borrow<py::object>(found);
    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
    // Without a `__get__`, the attribute is used as found, with no object bound to it.
    if (!bind) {
        return attr;
    }
    PyObject *bound = bind(attr.ptr(), obj.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())));
    if (!bound) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(bound);
}

}  // namespace

// Neither method is called here. Both are resolved up front, so an object lacking its exit method
// fails before it has been entered.
std::pair<py::object, py::object> context_methods(py::handle cm, bool asynchronous) {
    const char *protocol = asynchronous ? "asynchronous context manager protocol" : "context manager protocol";
    py::object enter = special_method(cm, asynchronous ? VP_STR("__aenter__") : VP_STR("__enter__"));
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the %s", Py_TYPE(cm.ptr())->tp_name, protocol);
        throw py::error_already_set();
    }
    py::object exit = special_method(cm, asynchronous ? VP_STR("__aexit__") : VP_STR("__exit__"));
    if (!exit) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the %s (missed %s method)",
                     Py_TYPE(cm.ptr())->tp_name, protocol, asynchronous ? "__aexit__" : "__exit__");
        throw py::error_already_set();
    }
    return {std::move(enter), std::move(exit)};
}

[[noreturn]] void reraise(py::handle exc) {
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    throw py::error_already_set();
}

}  // namespace detail

// An error from entering propagates without an exit call. A C++ exception from the body is
// translated first, so the exit method sees a Python error and that is what is raised again.
py::object with(py::handle cm, const std::function<py::object(py::object)> &body) {
    EnteredContext context;
    py::object value = context.enter(cm);
    py::object result;
    py::object failure;
    try {
        result = body(value);
    } catch (py::error_already_set &e) {
        failure = e.value();
    } VP_CATCH_ALL {
        failure = translated_error().value();
    }
    if (!failure) {
        context.exit();
        return result;
    }
    // A true answer from the exit method suppresses the failure; the body then has no result, and
    // None is returned.
    if (!context.exit(failure)) {
        detail::reraise(failure);
    }
    return py::none();
}

}  // namespace vp
