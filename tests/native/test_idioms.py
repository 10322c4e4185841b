"""The one-way check: module sources use the bridge's helpers, not competing forms or CPython internals, and no
source, the bridge's included, writes a catch-all of its own."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import idioms  # noqa: E402

# One line of a module source each, and the rule it breaks (None: the form the package uses).
LINES = [
    ("PyObject **dict = _PyObject_GetDictPtr(obj.ptr());", "private-cpython"),
    ("PyObject *found = _PyType_Lookup(type, name.ptr());", "private-cpython"),
    ('PyObject *cache = vp::dict_entry(own, VP_STR("_cache"));', "logger-cache"),
    ("static PyType_Spec spec = {};", "type-definition"),
    ("PyObject *made = PyType_FromSpec(&spec);", "type-definition"),
    ("if (py::isinstance(value, cls)) {}", "isinstance"),
    ("int is = PyObject_IsInstance(value.ptr(), cls.ptr());", "isinstance"),
    ('std::string name = py::str(py::type::handle_of(self).attr("__name__"));', "type-name"),
    ('py::object name = py::type::of(a["self"]).attr(VP_STR("__name__"));', "type-name"),
    ("if (!PyErr_GivenExceptionMatches(e.value().ptr(), PyExc_Exception)) throw;", "except-exception"),
    ("if (e.matches(PyExc_Exception)) {}", "except-exception"),
    ("PyObject *result = PyObject_CallOneArg(func.ptr(), arg.ptr());", "raw-call"),
    ("PyObject *result = PyObject_VectorcallMethod(name.ptr(), stack, 2, nullptr);", "raw-call"),
    ('py::object result = vorl::calls::method(obj, VP_STR("run"));', "old-call-helpers"),
    ('#include "vorl_pipeline/utils/vectorcall.hpp"', "old-call-helpers"),
    ('vp::raise(cls, name + " must be a string, not " + shown);', "argument-refusal"),
    ("namespace vp::classifier {", "bridge-namespace"),
    ("try { run(); } catch (...) { reset(); throw; }", "catch-all"),
    ("try { run(); } catch ( ... ) { reset(); throw; }", "catch-all"),
    ("PyObject *entry = vp::instance_dict_entry(obj, name);", None),
    ("if (vp::isinstance(value, cls)) {}", None),
    ('std::string name = vp::type_name(self) + ".run";', None),
    ("py::object error = vp::catch_exception(e);", None),
    ('py::object result = vp::call_method(obj, VP_STR("run"));', None),
    ('arguments::refuse(type_error(), "name", "a string", name);', None),
    ("namespace py = pybind11;", None),
    ("try { run(); } VP_CATCH_ALL { reset(); throw; }", None),
    ("// _PyType_Lookup, py::isinstance( and PyObject_Call( named in a comment", None),
    ('vp::raise(cls, "Call _PyType_Lookup or py::isinstance(x, y) or PyObject_Call(f)");', None),
]


@pytest.mark.parametrize(("line", "broken"), LINES)
def test_each_competing_form_is_found_and_the_package_form_is_not(tmp_path, line, broken):
    source = tmp_path / "module.cpp"
    source.write_text(f'#include "native/bridge.hpp"\n\nvoid body() {{\n    {line}\n}}\n')
    findings = idioms.scan([source])
    assert [(f.line, f.rule) for f in findings] == ([(4, broken)] if broken else [])


def test_no_module_source_uses_a_competing_form():
    findings = idioms.scan()
    assert not findings, "Forms that compete with the package's own (see CONTRIBUTING.md):\n" + "\n".join(
        map(str, findings))
