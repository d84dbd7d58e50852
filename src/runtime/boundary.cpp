#include "runtime/boundary.h"

#include <cstring>
#include <exception>
#include <new>

namespace rt {

namespace {

// C++ texts need not be UTF-8; an undecodable byte must not lose the error.
void set_text_error(PyObject* type, const char* text) {
    PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
    if (message == nullptr) return;  // MemoryError is pending instead
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

}  // namespace

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::cast_error& e) {
        // A value of the wrong type reached a conversion: the caller's error.
        set_text_error(PyExc_TypeError, e.what());
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        set_text_error(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in a native function");
    }
}

}  // namespace rt
