/*
 * Thin wrappers over the CPython C API that turn a failed call into a thrown
 * py::error_already_set, giving callers Python operators, comparisons, conversions, text building
 * and raising as C++ functions. steal_or_throw is the shared path: a null result means a Python
 * error is already set, and a non-null one is a new reference the returned object takes over. Text
 * and text convert between str and UTF-8 with surrogatepass, so lone surrogates survive the round
 * trip. cat builds a str from Piece values, each already passed through str().
 */
#include "runtime/py.h"

namespace rt {

namespace {

object steal_or_throw(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<object>(result);
}

// The result is an object, not a bool, because a rich comparison may return any object, such as an
// elementwise array.
object compare(py::handle a, py::handle b, int op) {
    return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

}  // namespace

object import(const char* name) { return steal_or_throw(PyImport_ImportModule(name)); }

object eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
object ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
object lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
object le(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
object gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
object ge(py::handle a, py::handle b) { return compare(a, b, Py_GE); }
object and_(py::handle a, py::handle b) { return steal_or_throw(PyNumber_And(a.ptr(), b.ptr())); }
object or_(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Or(a.ptr(), b.ptr())); }
object invert(py::handle a) { return steal_or_throw(PyNumber_Invert(a.ptr())); }
object add(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }
object sub(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr())); }
object mul(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }
object truediv(py::handle a, py::handle b) { return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
object floordiv(py::handle a, py::handle b) { return steal_or_throw(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
object mod(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Remainder(a.ptr(), b.ptr())); }
object neg(py::handle a) { return steal_or_throw(PyNumber_Negative(a.ptr())); }

// PyObject_IsTrue gives -1 on error, so only an exact 1 counts as true.
bool truthy(py::handle a) {
    int result = PyObject_IsTrue(a.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// Uses __contains__ where defined and iteration otherwise; -1 means the check itself raised.
bool contains(py::handle container, py::handle item) {
    int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool is_none(py::handle a) { return a.is_none(); }

bool isinstance(py::handle obj, py::handle cls) {
    int result = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// A negative length can only mean an error, since Python rejects negative __len__ results.
py::ssize_t len(py::handle a) {
    py::ssize_t n = PyObject_Length(a.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::str str(py::handle a) { return py::str(a); }
py::str repr(py::handle a) { return py::repr(a); }

// Same as format(value, spec), including a type's own __format__.
py::str format(py::handle value, const char* spec) {
    object spec_text = py::str(spec);
    return py::reinterpret_steal<py::str>(steal_or_throw(PyObject_Format(value.ptr(), spec_text.ptr())).release());
}

Text::operator std::string() const {
    // surrogatepass lets lone surrogates encode instead of raising, matching text below so the
    // round trip keeps them.
    object bytes = steal_or_throw(PyUnicode_AsEncodedString(ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str text(std::string_view utf8) {
    return py::reinterpret_steal<py::str>(
        steal_or_throw(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass"))
            .release());
}

// The pointer is borrowed; only its str() result is kept.
Piece::Piece(PyObject* value) : text(steal_or_throw(PyObject_Str(value))) {}

Text cat(std::initializer_list<Piece> pieces) {
    py::list parts;
    for (const Piece& piece : pieces) parts.append(piece.text);
    // The pieces are joined with an empty separator, so cat({"a", 1}) gives "a1".
    return Text(py::reinterpret_steal<py::str>(steal_or_throw(PyUnicode_Join(text("").ptr(), parts.ptr())).release()));
}

void raise(py::handle exception_class, const std::string& message) { raise(exception_class, text(message)); }

void raise(py::handle exception_class, const char* message) { raise(exception_class, text(message)); }

void raise(py::handle exception_class, py::handle argument) {
    // The class is called with a single argument, so its constructor sees only the message.
    object instance = exception_class(argument);
    // The error type is taken from the instance, so a class whose construction yields a subclass
    // instance reports that subclass.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
    throw py::error_already_set();
}

py::handle value_error() { return PyExc_ValueError; }
py::handle type_error() { return PyExc_TypeError; }
py::handle exception() { return PyExc_Exception; }
py::handle zero_division_error() { return PyExc_ZeroDivisionError; }
py::handle not_implemented_error() { return PyExc_NotImplementedError; }

// builtins is fetched on every call; this holds no cached reference.
object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::list to_list(py::handle iterable) {
    // PySequence_List accepts any iterable, not only sequences.
    return py::reinterpret_steal<py::list>(steal_or_throw(PySequence_List(iterable.ptr())).release());
}
py::tuple to_tuple(py::handle iterable) {
    return py::reinterpret_steal<py::tuple>(steal_or_throw(PySequence_Tuple(iterable.ptr())).release());
}
py::set to_set(py::handle iterable) {
    return py::reinterpret_steal<py::set>(steal_or_throw(PySet_New(iterable.ptr())).release());
}

}  // namespace rt
