/*
 * Value's Python truth, item read and item write, each passing a failing C API call on as
 * py::error_already_set.
 */
#include "runtime/value.h"

namespace rt {

Value::operator bool() const {
    if (!ptr()) raise(PyExc_SystemError, "truth of an empty value");
    return truthy(*this);
}

const Value Value::operator[](const Value& key) const {
    PyObject* item = PyObject_GetItem(ptr(), key.ptr());
    if (item == nullptr) throw py::error_already_set();
    // PyObject_GetItem hands back a new reference, so it is stolen rather than borrowed.
    return py::reinterpret_steal<object>(item);
}

void Value::set_item(const Value& key, const Value& item) const {
    if (PyObject_SetItem(ptr(), key.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

}  // namespace rt
