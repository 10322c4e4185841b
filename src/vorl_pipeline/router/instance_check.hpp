// isinstance for the record and adapter classes routers check against, whose instance checks add nothing to their
// bases (no __subclasshook__): a class among the object's bases answers at once, without the metaclass's
// __instancecheck__; anything else (a registered virtual subclass) still goes through isinstance.
#pragma once

#include "native/bridge.hpp"

namespace vorl::router {

inline bool is_instance_of(pybind11::handle obj, pybind11::handle cls) {
    return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(cls.ptr())) || vp::isinstance(obj, cls);
}

}  // namespace vorl::router
