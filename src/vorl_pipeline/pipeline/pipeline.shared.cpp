// Helpers the parts of the pipeline module share (declared in pipeline.parts.hpp).
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace vorl::pipeline {

// Gives the pipeline module its common tools for reading mappings, finding members and making
// names and ids. The mapping helpers use the C API on real dicts and fall back to the Python
// protocol otherwise; in both cases a key that is absent from a dict reads as None, just like a
// stored None. The member helpers decide whether `self` still uses the Pipeline class's own
// implementation, so that `steps_of` can skip attribute dispatch. Python errors left pending by C
// API calls are rethrown as C++ exceptions.
py::object get_item(py::handle mapping, py::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!value && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return value ? py::reinterpret_borrow<py::object>(value) : py::object(py::none());
    }
    return mapping.attr("get")(key);
}

py::dict as_dict(py::handle mapping) {
    // A dict comes back as the same object, so writes to the result reach the caller's mapping;
    // another kind of mapping is converted into a new dict. Use `dict_copy` before changing
    // anything.
    if (PyDict_Check(mapping.ptr())) {
        return py::reinterpret_borrow<py::dict>(mapping);
    }
    return py::dict(py::reinterpret_borrow<py::object>(mapping));
}

py::dict dict_copy(py::handle mapping) {
    PyObject *copy = PyDict_Check(mapping.ptr()) ? PyDict_Copy(mapping.ptr()) : nullptr;
    if (!copy && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    // A null `copy` without a pending error means the input was no dict, and `as_dict` then builds
    // a new one, so the result is a separate object either way.
    return copy ? py::reinterpret_steal<py::dict>(copy) : as_dict(mapping);
}

namespace {

#define VORL_PIPELINE_MEMBER_NAME(member, name) VP_STR(name),

// The members, in the order of Member, as `self` may find them other than as the Pipeline class's own.
vp::OwnMembers &own_members() {
    // Allocated on the heap so that no destructor runs at process exit, when the interpreter may
    // already be gone.
    static auto *own = new vp::OwnMembers{VORL_PIPELINE_MEMBERS(VORL_PIPELINE_MEMBER_NAME)};  // never destroyed
    return *own;
}

const std::vector<py::handle> &member_names() {
    static const std::vector<py::handle> names{VORL_PIPELINE_MEMBERS(VORL_PIPELINE_MEMBER_NAME)};
    return names;
}
#undef VORL_PIPELINE_MEMBER_NAME

}  // namespace

py::handle member_name(Member member) { return member_names()[static_cast<size_t>(member)]; }

bool resolves_to_base(py::handle self, Member member) {
    return !own_members().replaces(self, pipeline_class(), static_cast<size_t>(member));
}

py::object steps_of(py::handle self) {
    // The field is read directly only while `steps` is not replaced; an override must go through
    // the attribute to take effect.
    return resolves_to_base(self, Member::steps) ? VP_FIELD(self, "_steps") : py::getattr(self, VP_STR("steps"));
}

bool is_state_less(py::handle state) { return state.is_none() || vp::isinstance(state, command_type()); }

void warn(py::handle self, const std::string &message) { self.attr("_logger").attr("warning")(message); }

void refuse(const std::string &message) { vp::raise(value_error(), message); }

std::string pipeline_name(py::handle self) {
    py::object name = VP_FIELD(self, "name");
    // A None or empty name falls back to the object's address in decimal, which is unique only
    // while the object lives.
    if (vp::truthy(name)) {
        py::str text(name);
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);  // kept by the str: no bytes object made
        if (!data) {
            throw py::error_already_set();
        }
        return std::string(data, static_cast<size_t>(size));
    }
    return "pipeline_" + std::to_string(reinterpret_cast<std::uintptr_t>(self.ptr()));
}

// The text of a random (version 4) UUID, as str(uuid.uuid4()) gives it, from the kernel's random source.
py::object new_uuid_text() {
    unsigned char bytes[16];
    // `getrandom` may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // goes on from `filled` until all 16 are there.
    for (size_t filled = 0; filled < sizeof bytes;) {
        ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        filled += static_cast<size_t>(got);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    char text[36];
    size_t at = 0;
    for (size_t i = 0; i < sizeof bytes; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits: 32 digits
        // and 4 hyphens fill the 36 characters exactly.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text[at++] = '-';
        }
        text[at++] = kHex[bytes[i] >> 4];
        text[at++] = kHex[bytes[i] & 0x0f];
    }
    return py::str(text, sizeof text);
}

}  // namespace vorl::pipeline
