// Small helpers on pybind11 so that module code reads like the Python it implements.
//
// pybind11's operators on py::object are identity tests or return C++ bools; Spark
// Columns overload the Python operators, so every comparison and arithmetic helper
// here returns the Python object that the operator returns.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace py = pybind11;

namespace rt {

using py::object;

// `import name` (the module object itself; importlib semantics, cached in sys.modules).
object import(const char* name);

// Python operators, returning whatever the operand types return.
object eq(py::handle a, py::handle b);
object ne(py::handle a, py::handle b);
object lt(py::handle a, py::handle b);
object le(py::handle a, py::handle b);
object gt(py::handle a, py::handle b);
object ge(py::handle a, py::handle b);
object and_(py::handle a, py::handle b);  // a & b
object or_(py::handle a, py::handle b);   // a | b
object invert(py::handle a);              // ~a
object add(py::handle a, py::handle b);
object sub(py::handle a, py::handle b);
object mul(py::handle a, py::handle b);
object truediv(py::handle a, py::handle b);
object floordiv(py::handle a, py::handle b);
object mod(py::handle a, py::handle b);
object neg(py::handle a);

bool truthy(py::handle a);                             // bool(a)
bool contains(py::handle container, py::handle item);  // item in container
bool is_none(py::handle a);
bool isinstance(py::handle obj, py::handle cls);
py::ssize_t len(py::handle a);

py::str str(py::handle a);  // str(a)
py::str repr(py::handle a);
py::str format(py::handle value, const char* spec);  // format(value, spec)

// Message text. Messages are Python strings built from the values' str(), so every
// string a value can hold (lone surrogates from undecodable file names included)
// reaches the message unchanged. Where C++ code wants a std::string, Text converts
// with lone surrogates carried through, and `raise` restores them exactly.
class Text : public py::str {
public:
    using py::str::str;
    Text(py::str text) : py::str(std::move(text)) {}
    operator std::string() const;
};

// A Python str from UTF-8 text; lone surrogates that came through Text stay as they were.
py::str text(std::string_view utf8);

// One piece of a message: text as written, or a Python object in its str() form.
struct Piece {
    Piece(const char* utf8) : text(rt::text(utf8)) {}
    Piece(std::string_view utf8) : text(rt::text(utf8)) {}
    Piece(const std::string& utf8) : text(rt::text(utf8)) {}
    Piece(PyObject* value);
    template <class T, std::enable_if_t<std::is_base_of_v<py::handle, T>, int> = 0>
    Piece(const T& value) : Piece(value.ptr()) {}
    py::str text;
};
// cat("Target feature ", name, " not present in dataframe.")
Text cat(std::initializer_list<Piece> pieces);

// Raise a Python exception of the given class with one message argument. The
// pending Python error is carried by py::error_already_set to the runtime boundary.
[[noreturn]] void raise(py::handle exception_class, const std::string& message);
[[noreturn]] void raise(py::handle exception_class, const char* message);
[[noreturn]] void raise(py::handle exception_class, py::handle argument);

// Builtin exception classes as objects (for raise and for isinstance checks).
py::handle value_error();
py::handle type_error();
py::handle exception();
py::handle zero_division_error();
py::handle not_implemented_error();

// builtins by name (sorted, set, list, round, ...), looked up once per call.
object builtin(const char* name);

// Python's `list(x)`, `tuple(x)`, `set(x)`.
py::list to_list(py::handle iterable);
py::tuple to_tuple(py::handle iterable);
py::set to_set(py::handle iterable);

}  // namespace rt
