#include "native/coroutine.hpp"

#include "native/support.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vp {
namespace detail {
namespace {
thread_local CoroPromise *running_promise = nullptr;  // the frame whose body runs on this thread
thread_local FrameExtent allocating;
}  // namespace

FrameExtent &allocating_frame() noexcept { return allocating; }
}  // namespace detail

namespace {

struct NativeCoroObject {
    PyObject_HEAD Coro::handle_type handle;
    PyObject *name;
    PyObject *qualname;
    PyObject *owner;
    PyObject *frame;  // what cr_frame shows, made when first asked for
    PyObject *weakrefs;
    bool started;
    bool running;
    bool finished;
};

PyTypeObject *coro_type = nullptr;

NativeCoroObject *as_coro(PyObject *self) { return reinterpret_cast<NativeCoroObject *>(self); }

// Whether the coroutine still holds a frame that has not finished: one its finalizer closes (or warns of) and
// cr_frame shows.
bool holds_open_frame(const NativeCoroObject *coro) { return !coro->finished && coro->handle; }

// The getter of a Python coroutine's `cr_await`, taken once from its type (null if it is not a plain getter):
// called directly, it spares each await of a Python coroutine an attribute lookup.
const PyGetSetDef *python_cr_await() {
    static const PyGetSetDef *const found = []() -> const PyGetSetDef * {
        PyObject *entry = _PyType_Lookup(&PyCoro_Type, VP_STR("cr_await").ptr());
        return entry && Py_IS_TYPE(entry, &PyGetSetDescr_Type)
                   ? reinterpret_cast<PyGetSetDescrObject *>(entry)->d_getset
                   : nullptr;
    }();
    return found;
}

// True while a started coroutine is suspended in an await (Python refuses a second awaiter).
bool awaited_already(PyObject *coro) {
    if (Py_TYPE(coro) == coro_type) {
        NativeCoroObject *native = as_coro(coro);
        return native->handle && native->started && !native->finished && native->handle.promise().delegate;
    }
    PyObject *inner = nullptr;
    bool failed = false;
    if (const PyGetSetDef *cr_await = PyCoro_CheckExact(coro) ? python_cr_await() : nullptr) {
        inner = cr_await->get(coro, cr_await->closure);
        failed = !inner;
    } else {
        failed = PyObject_GetOptionalAttr(coro, VP_STR("cr_await").ptr(), &inner) < 0;
    }
    if (failed) {
        PyErr_Clear();
        return false;
    }
    bool awaiting = inner && inner != Py_None;
    Py_XDECREF(inner);
    return awaiting;
}

bool is_generator_coroutine(PyObject *obj) {
    if (!PyGen_CheckExact(obj)) {
        return false;
    }
    PyCodeObject *code = PyGen_GetCode(reinterpret_cast<PyGenObject *>(obj));
    bool iterable_coroutine = code->co_flags & CO_ITERABLE_COROUTINE;
    Py_DECREF(code);
    return iterable_coroutine;
}

bool is_coroutine_object(PyObject *obj) {
    return Py_TYPE(obj) == coro_type || PyCoro_CheckExact(obj) || is_generator_coroutine(obj);
}

// The iterator `await obj` delegates to.
PyObject *awaitable_iter(PyObject *obj) {
    if (!obj) {
        PyErr_SetString(PyExc_SystemError, "native code awaited an empty object");
        return nullptr;
    }
    if (is_coroutine_object(obj)) {
        if (!PyGen_CheckExact(obj) && awaited_already(obj)) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(obj);
    }
    PyTypeObject *type = Py_TYPE(obj);
    if (type->tp_as_async && type->tp_as_async->am_await) {
        PyObject *it = type->tp_as_async->am_await(obj);
        if (it && (PyCoro_CheckExact(it) || is_generator_coroutine(it))) {
            PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
            Py_CLEAR(it);
        } else if (it && !PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
            Py_CLEAR(it);
        }
        return it;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
    return nullptr;
}

void destroy_frame(NativeCoroObject *self) {
    if (self->handle) {
        auto handle = std::exchange(self->handle, {});
        handle.destroy();
    }
    Py_CLEAR(self->frame);
}

// This thread's stack: where it ends, and the reserve kept for the Python and C code that runs
// between two native awaits (and for freeing what a failed deep chain leaves).
struct StackBounds {
    const char *low = nullptr;  // unknown: no limit is applied
    std::size_t reserve = 0;
};

const StackBounds &stack_bounds() {
    thread_local const StackBounds bounds = [] {
        StackBounds found;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) {
            return found;
        }
        void *low = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0 && low) {
            found = {static_cast<const char *>(low), std::min<std::size_t>(size / 4, 256 * 1024)};
        }
        pthread_attr_destroy(&attr);
        return found;
    }();
    return bounds;
}

// Bytes of this thread's stack left below the caller.
std::size_t stack_left() {
    const char here = 0;
    const StackBounds &bounds = stack_bounds();
    return bounds.low ? static_cast<std::size_t>(&here - bounds.low) : SIZE_MAX;
}

// Frame code runs (its body, or a send/throw down to its delegate) with the frame marked running
// and its exception state on top of the thread's stack.
class FrameRun {
public:
    explicit FrameRun(NativeCoroObject *self)
        : self_(self), promise_(self->handle.promise()), thread_(PyThreadState_Get()) {
        promise_.exc_state.previous_item = thread_->exc_info;
        thread_->exc_info = &promise_.exc_state;
        self_->running = true;
    }
    ~FrameRun() {
        if (!thread_state_attached()) {
            return;  // the thread is being ended: the frame and the thread's state stay as they are
        }
        self_->running = false;
        thread_->exc_info = promise_.exc_state.previous_item;
        promise_.exc_state.previous_item = nullptr;
    }
    FrameRun(const FrameRun &) = delete;
    FrameRun &operator=(const FrameRun &) = delete;

    // Resumes the C++ body, with its Locals registering in this frame.
    void resume_body() {
        detail::CoroPromise *outer = std::exchange(detail::running_promise, &promise_);
        self_->handle.resume();
        detail::running_promise = outer;
    }

private:
    NativeCoroObject *self_;
    detail::CoroPromise &promise_;
    PyThreadState *thread_;
};

PySendResult drive(NativeCoroObject *self, PyObject *value, PyObject *exc, PyObject **out);
PyObject *coro_close(PyObject *self, PyObject *);

// Closes the delegate; false, with its error pending, when closing it failed.
bool close_delegate(PyObject *delegate) {
    PyObject *closed = nullptr;
    if (Py_TYPE(delegate) == coro_type) {
        closed = coro_close(delegate, nullptr);
    } else {
        PyObject *close = nullptr;
        if (PyObject_GetOptionalAttr(delegate, VP_STR("close").ptr(), &close) < 0) {
            return false;
        }
        if (!close) {
            return true;
        }
        closed = PyObject_CallNoArgs(close);
        Py_DECREF(close);
    }
    Py_XDECREF(closed);
    return closed != nullptr;
}

// Throws `exc` into the delegate as `yield from` does (directly when it is a native coroutine). A
// GeneratorExit closes the delegate and comes back as it is, even when the delegate failed to close
// (a graph run whose cleanup has to await, for one): the frame being closed runs its cleanup and
// nothing else, and its close raises the delegate's error (`close_failure`) once the frame has closed.
PySendResult throw_into(PyObject *delegate, PyObject *exc, PyObject **out, PyObject **close_failure) {
    const bool native = Py_TYPE(delegate) == coro_type;
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        if (!close_delegate(delegate)) {
            *close_failure = PyErr_GetRaisedException();
            PyException_SetContext(exc, Py_NewRef(*close_failure));
        }
        PyErr_SetRaisedException(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    if (native) {
        return drive(as_coro(delegate), Py_None, exc, out);
    }
    PyObject *thrower = nullptr;
    if (PyObject_GetOptionalAttr(delegate, VP_STR("throw").ptr(), &thrower) < 0) {
        return PYGEN_ERROR;
    }
    if (!thrower) {
        PyErr_SetRaisedException(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    PyObject *r = PyObject_CallOneArg(thrower, exc);
    Py_DECREF(thrower);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *stop = PyErr_GetRaisedException();
        *out = PyObject_GetAttr(stop, VP_STR("value").ptr());
        Py_DECREF(stop);
        return *out ? PYGEN_RETURN : PYGEN_ERROR;
    }
    return PYGEN_ERROR;
}

// Sets what ended the body as the current error; a StopIteration leaving a coroutine becomes
// RuntimeError (PEP 479), while StopAsyncIteration passes (it ends `async for` over a native __anext__).
void raise_failure(PyObject *failure) {
    if (PyErr_GivenExceptionMatches(failure, PyExc_StopIteration)) {
        PyObject *replacement = PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration");
        if (replacement) {
            PyException_SetCause(replacement, Py_NewRef(failure));
            PyException_SetContext(replacement, failure);
            failure = replacement;
        }
    }
    PyErr_SetRaisedException(failure);
}

// Resumes the C++ body until its next suspension or its end.
PySendResult resume_body(NativeCoroObject *self, FrameRun &run, PyObject **out) {
    auto &promise = self->handle.promise();
    run.resume_body();
    if (!self->handle.done()) {
        *out = std::exchange(promise.yielded, nullptr);
        return PYGEN_NEXT;
    }
    self->finished = true;
    PyObject *failure = std::exchange(promise.failure, nullptr);
    PyObject *result = std::exchange(promise.result, nullptr);
    if (failure) {
        Py_XDECREF(result);
        raise_failure(failure);
        return PYGEN_ERROR;
    }
    *out = result ? result : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// One step of a started frame: send `value` (or throw `exc` when set) to the delegate, then resume
// the body with what it gave.
PySendResult step(NativeCoroObject *self, PyObject *value, PyObject *exc, PyObject **out) {
    FrameRun run(self);
    if (!self->started) {
        self->started = true;
        return resume_body(self, run, out);
    }
    auto &promise = self->handle.promise();
    PyObject *got = nullptr;
    PyObject *close_failure = nullptr;
    PySendResult status =
        exc ? throw_into(promise.delegate, exc, &got, &close_failure) : PyIter_Send(promise.delegate, value, &got);
    if (status == PYGEN_NEXT) {
        *out = got;
        return PYGEN_NEXT;
    }
    Py_CLEAR(promise.delegate);
    if (status == PYGEN_RETURN) {
        promise.resumed = got;
    } else {
        promise.error = PyErr_GetRaisedException();
    }
    PySendResult ended = resume_body(self, run, out);
    if (close_failure) {
        // Ended by the GeneratorExit: the delegate's error is what the close raises. Any other end stands,
        // the error being the GeneratorExit's context.
        if (ended == PYGEN_ERROR && PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
            PyErr_SetRaisedException(close_failure);
        } else {
            Py_DECREF(close_failure);
        }
    }
    return ended;
}

// One step of the coroutine: send `value`, or throw `exc` when it is set.
PySendResult drive(NativeCoroObject *self, PyObject *value, PyObject *exc, PyObject **out) {
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (self->finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (!self->started) {
        if (exc) {
            self->finished = true;
            destroy_frame(self);
            PyErr_SetRaisedException(Py_NewRef(exc));
            return PYGEN_ERROR;
        }
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
    }
    // Each native await nests a C call: a deep chain must end in RecursionError, not a crash, whether
    // the interpreter's level count or the thread's stack runs out first.
    if (stack_left() < stack_bounds().reserve) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded in native coroutine");
        return PYGEN_ERROR;
    }
    if (Py_EnterRecursiveCall("")) {
        return PYGEN_ERROR;
    }
    PySendResult status = step(self, value, exc, out);
    Py_LeaveRecursiveCall();
    if (self->finished) {
        destroy_frame(self);
    }
    return status;
}

// Turns a send result into the Python-level return of send()/throw().
PyObject *finish_send(PySendResult status, PyObject *result) {
    if (status == PYGEN_NEXT) {
        return result;
    }
    if (status == PYGEN_RETURN) {
        PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, result);
        Py_DECREF(result);
        if (stop) {
            PyErr_SetRaisedException(stop);
        }
    }
    return nullptr;
}

PySendResult coro_am_send(PyObject *self, PyObject *value, PyObject **out) {
    return drive(as_coro(self), value, nullptr, out);
}

PyObject *coro_iternext(PyObject *self) {
    PyObject *result = nullptr;
    PySendResult status = drive(as_coro(self), Py_None, nullptr, &result);
    if (status == PYGEN_RETURN && result == Py_None) {
        Py_DECREF(result);
        return nullptr;  // the end of an iterator, no StopIteration made: its value is None
    }
    return finish_send(status, result);
}

PyObject *coro_send(PyObject *self, PyObject *value) {
    PyObject *result = nullptr;
    PySendResult status = drive(as_coro(self), value, nullptr, &result);
    return finish_send(status, result);
}

// The exception `throw(type, value)` raises: `value` itself when it is an instance of `type`.
PyObject *exception_of_type(PyObject *type, PyObject *value) {
    PyObject *exc = nullptr;
    if (!value || value == Py_None) {
        exc = PyObject_CallNoArgs(type);
    } else {
        int is_instance = PyObject_IsInstance(value, type);
        if (is_instance < 0) {
            return nullptr;
        }
        if (is_instance) {
            return Py_NewRef(value);
        }
        exc = PyTuple_Check(value) ? PyObject_Call(type, value, nullptr) : PyObject_CallOneArg(type, value);
    }
    if (exc && !PyExceptionInstance_Check(exc)) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", type,
                     Py_TYPE(exc)->tp_name);
        Py_CLEAR(exc);
    }
    return exc;
}

PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, use the single-arg "
                                  "signature instead.",
                                  1) < 0) {
        return nullptr;
    }
    PyObject *value = nargs > 1 ? args[1] : nullptr;
    PyObject *traceback = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
    if (traceback && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc = nullptr;
    if (PyExceptionClass_Check(args[0])) {
        exc = exception_of_type(args[0], value);
        if (!exc) {
            return nullptr;
        }
    } else if (PyExceptionInstance_Check(args[0])) {
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(args[0]);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    if (traceback && PyException_SetTraceback(exc, traceback) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    PyObject *result = nullptr;
    PySendResult status = drive(as_coro(self), Py_None, exc, &result);
    Py_DECREF(exc);
    return finish_send(status, result);
}

PyObject *coro_close(PyObject *self, PyObject *) {
    NativeCoroObject *coro = as_coro(self);
    if (coro->finished || !coro->started) {
        coro->finished = true;
        destroy_frame(coro);
        Py_RETURN_NONE;
    }
    PyObject *exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) {
        return nullptr;
    }
    PyObject *result = nullptr;
    PySendResult status = drive(coro, Py_None, exit, &result);
    Py_DECREF(exit);
    if (status == PYGEN_NEXT) {
        Py_DECREF(result);
        coro->finished = true;
        destroy_frame(coro);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (status == PYGEN_RETURN) {
        return result;  // what the body returned on closing
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject *coro_await(PyObject *self) {
    if (awaited_already(self)) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

void coro_finalize(PyObject *self) {
    NativeCoroObject *coro = as_coro(self);
    if (!holds_open_frame(coro)) {
        return;
    }
    PyObject *saved = PyErr_GetRaisedException();
    if (!coro->started) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", coro->qualname) < 0) {
            PyErr_WriteUnraisable(self);
        }
    } else {
        PyObject *r = coro_close(self, nullptr);
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_WriteUnraisable(self);
        }
    }
    PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    NativeCoroObject *coro = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(coro->name);
    Py_VISIT(coro->qualname);
    Py_VISIT(coro->owner);
    Py_VISIT(coro->frame);
    return coro->handle ? coro->handle.promise().traverse(visit, arg) : 0;
}

// Breaks reference cycles through a frame by destroying it (never while it runs).
int coro_clear(PyObject *self) {
    NativeCoroObject *coro = as_coro(self);
    if (coro->running) {
        return 0;
    }
    coro->finished = true;
    destroy_frame(coro);
    Py_CLEAR(coro->owner);
    return 0;
}

void finish_dealloc(PyObject *self);

// Freeing a frame frees what it owns, so a chain of coroutines each owning the next (the unstarted
// rest of a chain that failed deep down) is freed by nested deallocations. Where the stack runs low
// the rest waits, and the outermost deallocation frees it from there, a piece at a time.
thread_local int dealloc_depth = 0;
thread_local std::vector<PyObject *> dealloc_later;

void coro_dealloc(PyObject *self) {
    NativeCoroObject *coro = as_coro(self);
    PyObject_GC_UnTrack(self);
    if (coro->weakrefs) {
        PyObject_ClearWeakRefs(self);  // before the finalizer, which must not hand the object out again
    }
    if (dealloc_depth > 0 && stack_left() < stack_bounds().reserve / 2) {
        dealloc_later.push_back(self);
        return;
    }
    ++dealloc_depth;
    finish_dealloc(self);
    while (dealloc_depth == 1 && !dealloc_later.empty()) {
        PyObject *next = dealloc_later.back();
        dealloc_later.pop_back();
        finish_dealloc(next);
    }
    --dealloc_depth;
}

void finish_dealloc(PyObject *self) {
    NativeCoroObject *coro = as_coro(self);
    if (holds_open_frame(coro)) {  // else the finalizer has nothing to do
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) {
            return;  // resurrected (and still tracked)
        }
        PyObject_GC_UnTrack(self);
    }
    // A chain of frames each owning the next is freed in pieces rather than by deep recursion.
    Py_TRASHCAN_BEGIN(self, coro_dealloc) destroy_frame(coro);
    Py_CLEAR(coro->name);
    Py_CLEAR(coro->qualname);
    Py_CLEAR(coro->owner);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
    Py_TRASHCAN_END
}

PyObject *coro_repr(PyObject *self) {
    return PyUnicode_FromFormat("<native_coroutine object %S at %p>", as_coro(self)->qualname, self);
}

PyObject *get_running(PyObject *self, void *) { return PyBool_FromLong(as_coro(self)->running); }
PyObject *get_suspended(PyObject *self, void *) {
    NativeCoroObject *coro = as_coro(self);
    return PyBool_FromLong(coro->started && !coro->finished && !coro->running);
}
PyObject *get_await(PyObject *self, void *) {
    NativeCoroObject *coro = as_coro(self);
    if (coro->handle && coro->handle.promise().delegate) {
        return Py_NewRef(coro->handle.promise().delegate);
    }
    Py_RETURN_NONE;
}
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

// A frame object standing for the native frame while it exists (inspect reads CORO_CREATED from it,
// asyncio's task stacks walk it); None once the coroutine has finished, as for a Python coroutine.
PyObject *get_frame(PyObject *self, void *) {
    NativeCoroObject *coro = as_coro(self);
    if (!holds_open_frame(coro)) {
        Py_RETURN_NONE;
    }
    if (!coro->frame) {
        const char *name = PyUnicode_AsUTF8(coro->qualname);
        PyCodeObject *code = name ? PyCode_NewEmpty("<native>", name, 0) : nullptr;
        PyObject *globals = code ? PyDict_New() : nullptr;
        if (globals) {
            coro->frame = reinterpret_cast<PyObject *>(PyFrame_New(PyThreadState_Get(), code, globals, nullptr));
        }
        Py_XDECREF(globals);
        Py_XDECREF(code);
        if (!coro->frame) {
            return nullptr;
        }
    }
    return Py_NewRef(coro->frame);
}

// `yield from` reaches a coroutine through iter(): allowed, as for a Python coroutine, only from a
// generator marked by @types.coroutine; anywhere else the coroutine is not iterable.
PyObject *coro_iter(PyObject *self) {
    if (PyFrameObject *caller = PyEval_GetFrame()) {
        PyCodeObject *code = PyFrame_GetCode(caller);
        const bool iterable_coroutine = code->co_flags & CO_ITERABLE_COROUTINE;
        Py_DECREF(code);
        if (iterable_coroutine) {
            return Py_NewRef(self);
        }
    }
    PyErr_Format(PyExc_TypeError, "'%.100s' object is not iterable", Py_TYPE(self)->tp_name);
    return nullptr;
}
PyObject *get_name(PyObject *self, void *) { return Py_NewRef(as_coro(self)->name); }
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(as_coro(self)->qualname); }
int set_text(PyObject **slot, PyObject *value, const char *what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject *self, PyObject *value, void *) { return set_text(&as_coro(self)->name, value, "__name__"); }
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_text(&as_coro(self)->qualname, value, "__qualname__");
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\n-> raise exception in coroutine,\nreturn next iterated value or raise StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(NativeCoroObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *make_coro_type() {
    static PyType_Slot slots[] = {
        {Py_am_await, reinterpret_cast<void *>(coro_await)},
        {Py_am_send, reinterpret_cast<void *>(coro_am_send)},
        {Py_tp_iter, reinterpret_cast<void *>(coro_iter)},
        {Py_tp_iternext, reinterpret_cast<void *>(coro_iternext)},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_tp_members, coro_members},
        {Py_tp_finalize, reinterpret_cast<void *>(coro_finalize)},
        {Py_tp_traverse, reinterpret_cast<void *>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(coro_clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(coro_dealloc)},
        {Py_tp_repr, reinterpret_cast<void *>(coro_repr)},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "vorl_pipeline.native_coroutine",
        sizeof(NativeCoroObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    PyObject *type = PyType_FromSpec(&spec);
    if (!type) {
        throw py::error_already_set();
    }
    // The slot serves `yield from` only: without an `__iter__` attribute a native coroutine is no
    // collections.abc.Iterable, like a Python coroutine.
    PyObject *dict = PyType_GetDict(reinterpret_cast<PyTypeObject *>(type));
    const int removed = dict ? PyDict_DelItemString(dict, "__iter__") : -1;
    Py_XDECREF(dict);
    if (removed < 0) {
        Py_DECREF(type);
        throw py::error_already_set();
    }
    PyType_Modified(reinterpret_cast<PyTypeObject *>(type));
    return reinterpret_cast<PyTypeObject *>(type);
}

// Splits `text` at each `separator` outside brackets ((), <>, {}, []).
std::vector<std::string_view> split_outside_brackets(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '(' || c == '<' || c == '{' || c == '[') {
            ++depth;
        } else if (c == ')' || c == '>' || c == '}' || c == ']') {
            --depth;
        } else if (depth == 0 && text.substr(i, separator.size()) == separator) {
            parts.push_back(text.substr(start, i - start));
            start = i + separator.size();
            i = start - 1;
        }
    }
    parts.push_back(text.substr(start));
    return parts;
}

// `__name__` and `__qualname__` of a nested coroutine, from the compiler's spelling of its function
// ("vp::Coro {anonymous}::execute(pybind11::object)" gives "execute", "init(pybind11::module_)::
// <lambda(pybind11::object)>" gives "<lambda>" and "init.<locals>.<lambda>"), as Python names a
// function: anonymous namespaces left out, "<locals>" after an enclosing function.
std::pair<std::string, std::string> names_from_spelling(std::string_view text) {
    if (auto with = text.find(" [with "); with != std::string_view::npos) {
        text = text.substr(0, with);
    }
    if (text.ends_with(" const")) {
        text.remove_suffix(6);
    }
    std::string_view declarator = split_outside_brackets(text, " ").back();  // after the return type
    std::string name;
    std::string qualname;
    bool inside_function = false;
    for (std::string_view part : split_outside_brackets(declarator, "::")) {
        if (part.starts_with("{anonymous}") || part.starts_with("(anonymous namespace)")) {
            continue;
        }
        const bool lambda = part.starts_with("<lambda") || part.starts_with("(anonymous class)");
        const std::size_t parameters = lambda ? std::string_view::npos : part.find('(');
        if (part.starts_with("operator()") && name == "<lambda>") {
            continue;  // clang spells a lambda as its class and its call operator
        }
        if (inside_function) {
            qualname += ".<locals>";
        }
        name = lambda ? "<lambda>" : std::string(part.substr(0, parameters));
        qualname += (qualname.empty() ? "" : ".") + name;
        inside_function = lambda || parameters != std::string_view::npos;
    }
    if (name.empty()) {
        return {"coroutine", "coroutine"};
    }
    return {name, qualname};
}

}  // namespace

PyTypeObject *coroutine_type() {
    if (!coro_type) {
        coro_type = make_coro_type();
    }
    return coro_type;
}

bool PyAwaiter::await_ready() {
    PyObject *it = awaitable_iter(awaitable_.ptr());
    awaitable_ = py::object();
    if (!it) {
        promise_->error = PyErr_GetRaisedException();
        return true;
    }
    PyObject *got = nullptr;
    PySendResult status = PyIter_Send(it, Py_None, &got);
    if (status == PYGEN_NEXT) {
        promise_->delegate = it;
        promise_->yielded = got;
        return false;
    }
    Py_DECREF(it);
    if (status == PYGEN_RETURN) {
        promise_->resumed = got;
    } else {
        promise_->error = PyErr_GetRaisedException();
    }
    return true;
}

py::object PyAwaiter::await_resume() {
    if (PyObject *error = std::exchange(promise_->error, nullptr)) {
        PyErr_SetRaisedException(error);
        throw py::error_already_set();
    }
    PyObject *value = std::exchange(promise_->resumed, nullptr);
    return py::reinterpret_steal<py::object>(value ? value : Py_NewRef(Py_None));
}

namespace detail {

void LocalLink::attach(const py::handle &owner) noexcept {
    object = &owner;
    if (CoroPromise *frame = running_promise) {
        LocalLink &ring = frame->locals;
        prev = ring.prev;
        next = &ring;
        ring.prev->next = this;
        ring.prev = this;
    }
}

}  // namespace detail

namespace detail {

void *CoroPromise::operator new(std::size_t size) {
    void *frame = ::operator new(size);
    allocating = FrameExtent{static_cast<const char *>(frame), size};
    return frame;
}

void CoroPromise::operator delete(void *frame, std::size_t size) noexcept { ::operator delete(frame, size); }

Coro CoroPromise::get_return_object(std::source_location where) {
    function = where.function_name();
    return Coro(std::coroutine_handle<CoroPromise>::from_promise(*this));
}

void CoroPromise::unhandled_exception() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } VP_CATCH_ALL {
        translated_error().restore();
    }
    failure = PyErr_GetRaisedException();
    if (!failure) {
        failure = PyObject_CallFunction(PyExc_RuntimeError, "s", "native coroutine failed");
    }
}

PyAwaiter CoroPromise::await_transform(Coro &&coro) { return PyAwaiter(this, std::move(coro).into_python()); }

int CoroPromise::traverse(visitproc visit, void *arg) const {
    Py_VISIT(delegate);
    Py_VISIT(yielded);
    Py_VISIT(resumed);
    Py_VISIT(error);
    Py_VISIT(result);
    Py_VISIT(failure);
    Py_VISIT(exc_state.exc_value);
    for (std::size_t i = 0; i < root_count; ++i) {
        if (int stop = roots[i].visit(roots[i].target, visit, arg)) {
            return stop;
        }
    }
    for (const FrameRoot &root : more_roots) {
        if (int stop = root.visit(root.target, visit, arg)) {
            return stop;
        }
    }
    for (const LocalLink *link = locals.next; link != &locals; link = link->next) {
        Py_VISIT(link->object->ptr());
    }
    return 0;
}

CoroPromise::~CoroPromise() {
    while (locals.next != &locals) {
        locals.next->unlink();
    }
    Py_XDECREF(delegate);
    Py_XDECREF(yielded);
    Py_XDECREF(resumed);
    Py_XDECREF(error);
    Py_XDECREF(result);
    Py_XDECREF(failure);
    Py_XDECREF(exc_state.exc_value);
}

}  // namespace detail

Coro &Coro::operator=(Coro &&other) noexcept {
    if (this != &other) {
        if (handle_) {
            handle_.destroy();
        }
        handle_ = std::exchange(other.handle_, {});
    }
    return *this;
}

Coro::~Coro() {
    if (handle_) {
        handle_.destroy();
    }
}

py::object Coro::into_python(py::handle name, py::handle qualname, py::handle owner) && {
    PyTypeObject *type = coroutine_type();
    auto *self = PyObject_GC_New(NativeCoroObject, type);
    if (!self) {
        throw py::error_already_set();
    }
    self->handle = std::exchange(handle_, {});
    self->name = Py_NewRef(name.ptr());
    self->qualname = Py_NewRef(qualname.ptr());
    self->owner = Py_XNewRef(owner.ptr());
    self->frame = nullptr;
    self->weakrefs = nullptr;
    self->started = false;
    self->running = false;
    self->finished = false;
    PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(self));
}

py::object Coro::into_python() && {
    // The spelling is a literal of the program: its interned names are made once per function.
    static std::unordered_map<const char *, std::pair<PyObject *, PyObject *>> names;
    const char *spelling = handle_ ? handle_.promise().function : nullptr;
    if (!spelling) {
        return std::move(*this).into_python(VP_STR("coroutine"), VP_STR("coroutine"));
    }
    auto found = names.find(spelling);
    if (found == names.end()) {
        auto [name, qualname] = names_from_spelling(spelling);
        PyObject *name_object = PyUnicode_InternFromString(name.c_str());
        PyObject *qualname_object = name_object ? PyUnicode_InternFromString(qualname.c_str()) : nullptr;
        if (!qualname_object) {
            Py_XDECREF(name_object);
            throw py::error_already_set();
        }
        found = names.emplace(spelling, std::pair{name_object, qualname_object}).first;
    }
    return std::move(*this).into_python(found->second.first, found->second.second);
}

}  // namespace vp
