// Arguments of one call of a native function, bound to its signature.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <pybind11/pytypes.h>

namespace vp {
namespace py = pybind11;

struct Param;
struct FunctionBinder;
namespace detail {
struct Binding;
}

// One slot per parameter in signature order (a *args slot holds a tuple, a **kwargs slot a dict).
// Functions with long signatures take the whole binding and read it by parameter name.
class Args {
public:
    // The argument bound to parameter `name` (std::invalid_argument when the signature has no such name).
    const py::object &operator[](std::string_view name) const { return values_[index_of(name)]; }
    // True when the caller passed parameter `name` (rather than its default).
    bool given(std::string_view name) const { return (given_ >> index_of(name)) & 1u; }

    // The arguments as keywords for another call, leaving out the named parameters (*args and
    // **kwargs slots are left out too).
    py::dict keywords(std::initializer_list<std::string_view> excluded = {}) const;

    // Arguments are read by name: a positional index does not compile.
    const py::object &operator[](size_t index) const = delete;

    // The GC's view of the bound values (a suspended coroutine frame may own an Args).
    int traverse(visitproc visit, void *arg) const {
        for (const py::object &value : values_) {
            Py_VISIT(value.ptr());
        }
        return 0;
    }

private:
    size_t index_of(std::string_view name) const;

    std::vector<py::object> values_;
    const std::vector<Param> *params_ = nullptr;
    std::uint64_t given_ = 0;
    friend struct FunctionBinder;
    friend struct detail::Binding;
};

}  // namespace vp
