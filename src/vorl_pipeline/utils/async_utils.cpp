// Running sync or async user callables from coroutines, with cached coroutine detection.
#include "native/bridge.hpp"
#include "vorl_pipeline/utils/async_utils.hpp"

#include <cstddef>
#include <cstdint>

namespace {
namespace py = pybind11;
using vp::Coro;

constexpr Py_ssize_t kStrongCacheLimit = 1000;

// The module's one detection cache (set when the module loads; kept for the life of the process).
PyObject *coroutine_cache = nullptr;

// False (with the error cleared) when `obj` cannot be hashed; other hash errors propagate.
bool hashable(py::handle obj) {
    if (PyObject_Hash(obj.ptr()) != -1) {
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

bool type_error_pending() {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return true;
    }
    return false;
}

py::object cache_get(py::handle cache, py::handle func, py::handle default_value) {
    if (!hashable(func)) {
        return py::reinterpret_borrow<py::object>(default_value);
    }
    PyObject *ref = PyWeakref_NewRef(func.ptr(), nullptr);
    if (!ref) {
        if (!type_error_pending()) {
            throw py::error_already_set();
        }
        py::dict strong = cache.attr(VP_STR("_strong_cache"));
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(strong.ptr(), func.ptr(), &found) < 0) {
            throw py::error_already_set();
        }
        return found ? py::reinterpret_steal<py::object>(found) : py::reinterpret_borrow<py::object>(default_value);
    }
    py::object weak = py::reinterpret_steal<py::object>(ref);
    py::object data = cache.attr(VP_STR("data"));
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(data.ptr(), weak.ptr(), &found) < 0) {
        throw py::error_already_set();
    }
    return found ? py::reinterpret_steal<py::object>(found) : py::reinterpret_borrow<py::object>(default_value);
}

void cache_set(py::handle cache, py::handle func, py::handle is_coroutine) {
    if (!hashable(func)) {
        return;  // unhashable callables are detected anew each time
    }
    py::handle weak_setitem = VP_CACHED(vp::Module::import("weakref").attr("WeakKeyDictionary").attr("__setitem__"));
    try {
        vp::call(weak_setitem, cache, func, is_coroutine);
        return;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) {
            throw;
        }
    }
    py::dict strong = cache.attr(VP_STR("_strong_cache"));
    if (PyDict_GET_SIZE(strong.ptr()) >= kStrongCacheLimit) {
        PyDict_Clear(strong.ptr());
    }
    strong[func] = is_coroutine;
}

// What inspect.iscoroutinefunction says of `func`, or of its __call__ for a callable instance.
bool detect_coroutine(py::handle func) {
    py::object iscoroutinefunction = VP_MODULE_OBJ("inspect").attr(VP_STR("iscoroutinefunction"));
    if (vp::truthy(iscoroutinefunction(func))) {
        return true;
    }
    if (PyType_Check(func.ptr()) || PyFunction_Check(func.ptr()) || PyMethod_Check(func.ptr())) {
        return false;
    }
    PyObject *call = nullptr;
    if (PyObject_GetOptionalAttr(func.ptr(), VP_STR("__call__").ptr(), &call) < 0) {
        throw py::error_already_set();
    }
    if (!call) {
        return false;
    }
    return vp::truthy(iscoroutinefunction(py::reinterpret_steal<py::object>(call)));
}

// The cache's answers for the callables asked last, by address. A slot holds a weak reference to its callable,
// so a callable that is gone (or another object at its address) never finds its answer there.
struct RecentAnswer {
    PyObject *callable_ref = nullptr;  // a weak reference without callback, never a strong one
    bool is_coroutine = false;
};
constexpr std::size_t kRecentSlots = 64;
RecentAnswer recent_answers[kRecentSlots];  // never destroyed: the references outlive the interpreter

RecentAnswer &recent_slot(py::handle func) {
    return recent_answers[(reinterpret_cast<std::uintptr_t>(func.ptr()) >> 4) % kRecentSlots];
}

bool answered_recently(py::handle func, bool &is_coroutine) {
    const RecentAnswer &slot = recent_slot(func);
    if (!slot.callable_ref) {
        return false;
    }
    PyObject *target = nullptr;
    if (PyWeakref_GetRef(slot.callable_ref, &target) < 0) {
        throw py::error_already_set();
    }
    bool same = target == func.ptr();
    Py_XDECREF(target);
    if (same) {
        is_coroutine = slot.is_coroutine;
    }
    return same;
}

void remember_answer(py::handle func, bool is_coroutine) {
    if (PyObject_Hash(func.ptr()) == -1) {
        PyErr_Clear();  // unhashable: the cache detects it anew each time, and so does the table
        return;
    }
    PyObject *ref = PyWeakref_NewRef(func.ptr(), nullptr);
    if (!ref) {
        PyErr_Clear();  // no weak reference to it: only the cache keeps its answer
        return;
    }
    RecentAnswer &slot = recent_slot(func);
    Py_XSETREF(slot.callable_ref, ref);
    slot.is_coroutine = is_coroutine;
}

bool is_coroutine_callable(py::handle func) {
    bool answer = false;
    if (answered_recently(func, answer)) {
        return answer;
    }
    py::handle cache = coroutine_cache;
    py::object cached = cache_get(cache, func, py::none());
    if (!cached.is_none()) {
        answer = vp::truthy(cached);
    } else {
        answer = detect_coroutine(func);
        cache_set(cache, func, py::bool_(answer));
    }
    remember_answer(func, answer);
    return answer;
}

using vorl::async_utils::is_awaitable;

py::object call(py::handle func, const py::object &args, const py::object &kwargs) {
    return vp::call_unpacked(func, args, PyDict_GET_SIZE(kwargs.ptr()) ? py::handle(kwargs) : py::handle());
}

// (head, *rest) as a new tuple.
py::tuple prepend(py::handle head, const py::object &rest) {
    Py_ssize_t n = PyTuple_GET_SIZE(rest.ptr());
    py::tuple out(n + 1);
    PyTuple_SET_ITEM(out.ptr(), 0, Py_NewRef(head.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTuple_SET_ITEM(out.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(rest.ptr(), i)));
    }
    return out;
}

// A plain call's result; an awaitable it hands back is awaited here, on the loop.
Coro settle(py::object result) {
    if (is_awaitable(result)) {
        co_return co_await result;
    }
    co_return result;
}

// What `asyncio.to_thread(func, arg)` runs, submitted now: `func(arg)` in a worker thread of the running loop's
// default executor, inside a copy of the current context. Gives the loop's future of that run.
py::object submit_to_worker(py::handle func, py::handle arg) {
    py::object loop = vp::call(VP_IMPORT("asyncio", "get_running_loop"));
    py::object context = vp::steal_checked(PyContext_CopyCurrent());
    py::handle run_in_context = VP_CACHED(VP_IMPORT("contextvars", "Context").attr("run"));  // (context, func, arg)
    return vp::call_method(loop, VP_STR("run_in_executor"), py::none(), run_in_context, context, func, arg);
}

Coro execute_callable(py::object func, py::tuple args, py::dict kwargs) {
    if (is_coroutine_callable(func)) {
        py::object running = call(func, args, kwargs);
        co_return co_await running;
    }
    py::object in_thread = call(VP_IMPORT("asyncio", "to_thread"), prepend(func, args), kwargs);
    Coro settled = settle(co_await in_thread);
    co_return co_await std::move(settled);
}

// asyncify's worker-thread runner, wrapped so that an awaitable result is awaited too.
Coro run_threaded(py::object threaded, py::tuple args, py::dict kwargs) {
    py::object running = call(threaded, args, kwargs);
    Coro settled = settle(co_await running);
    co_return co_await std::move(settled);
}

// Runs `func` on the loop after yielding to it once.
Coro run_direct(py::object func, py::tuple args, py::dict kwargs) {
    py::object yielding = vp::sleep(0);
    co_await yielding;
    Coro settled = settle(call(func, args, kwargs));
    co_return co_await std::move(settled);
}

py::object make_sync_executor(py::object func, py::handle use_thread) {
    if (is_coroutine_callable(func)) {
        return func;
    }
    constexpr const char *module_name = "vorl_pipeline.utils.async_utils";
    if (vp::truthy(use_thread)) {
        py::object threaded = VP_IMPORT("vorl_core.concurrency", "asyncify")(func);
        py::object wrapper = vp::make_async_function("threaded_wrapper", "make_sync_executor.<locals>.threaded_wrapper",
                                                     module_name, "*args, **kwargs", vp::Captures{threaded}, run_threaded);
        return VP_IMPORT("functools", "update_wrapper")(wrapper, func);
    }
    return vp::make_async_function("direct_wrapper", "make_sync_executor.<locals>.direct_wrapper", module_name,
                                   "*args, **kwargs", vp::Captures{func}, run_direct);
}

}  // namespace

bool vorl::async_utils::is_awaitable(py::handle value) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    if (type->tp_as_async && type->tp_as_async->am_await) {
        return true;
    }
    if (PyGen_Check(value.ptr())) {  // generator-based coroutines
        return vp::truthy(VP_IMPORT("inspect", "isawaitable")(value));
    }
    return false;
}

py::object vorl::async_utils::start_callable(py::handle func, py::handle arg, bool &in_worker) {
    in_worker = !is_coroutine_callable(func);
    return in_worker ? submit_to_worker(func, arg) : vp::call(func, arg);
}

VP_MODULE("vorl_pipeline.utils.async_utils", false) {
    module.doc() = "Runs sync or async callables from coroutines without blocking the event loop.";
    vp::Module::import("vorl_core.concurrency");

    py::object weak_key_dict = vp::Module::import("weakref").attr("WeakKeyDictionary");
    py::object any = vp::Module::import("typing").attr("Any");
    py::object generic_base = weak_key_dict[py::make_tuple(any, py::type::of(py::bool_()))];
    vp::ClassBuilder cache(module, "WeakCoroutineCache", py::make_tuple(generic_base));
    cache.doc("Whether callables are coroutine functions, held by weak reference, with a bounded strong "
              "fallback for callables that cannot be weakly referenced.")
        .def("__init__", "self", {weak_key_dict},
             [](py::handle weak_key_dict, py::handle self) {
                 weak_key_dict.attr("__init__")(self);
                 self.attr(VP_STR("_strong_cache")) = py::dict();
             })
        .def("get", "self, func, default=None", cache_get)
        .def("set", "self, func, is_coroutine", cache_set);
    py::object cache_class = cache.build();
    py::object instance = cache_class();
    module.attr("_IS_COROUTINE_CACHE") = instance;
    Py_XSETREF(coroutine_cache, instance.release().ptr());

    vp::def(module, "make_sync_executor", "func, use_thread=True", make_sync_executor,
            {.doc = "An async callable running `func`: itself when it is a coroutine function, otherwise in a "
                    "worker thread (use_thread) or on the loop after yielding once."});
    vp::def_async(module, "execute_callable", "func, /, *args, **kwargs", execute_callable,
                  {.doc = "Awaits `func(*args, **kwargs)`: coroutine functions on the loop, plain callables in a "
                          "worker thread."});
}
