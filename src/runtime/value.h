// A Python object whose C++ operators are Python's: `==`, `<`, `|`, `-`, `~`, `[]`
// and calls return the Python object the operator returns (a Spark Column builds an
// expression, a set a set), and `explicit operator bool` is Python truth. Module code
// reads like the Python it implements:
//
//     Value datetime_format = c["datetime_format"];
//     if (datetime_format == "") ...           // bool(datetime_format == "")
//     Value names = cat_set | cont_set | ids;  // set union
//
// The other operand may be any Python object, a pybind11 accessor, or a C++ bool,
// integer, floating-point number or string. pybind11's own operators on py::object
// compare identity or return C++ bools; they stay unavailable for Values.
#pragma once

#include "runtime/py.h"

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace rt {

class Value : public object {
public:
    Value() : object(py::none()) {}
    Value(object value) : object(std::move(value)) {}
    Value(py::handle value) : object(py::reinterpret_borrow<object>(value)) {}
    template <class Policy>
    Value(const py::detail::accessor<Policy>& value) : object(value) {}
    Value(bool value) : object(py::bool_(value)) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Value(T value) : object(py::int_(value)) {}
    Value(double value) : object(py::float_(value)) {}
    Value(const char* utf8) : object(text(utf8)) {}
    Value(std::string_view utf8) : object(text(utf8)) {}
    Value(const std::string& utf8) : object(text(utf8)) {}

    // Python truth: bool(value). An empty Value (no object) raises SystemError.
    explicit operator bool() const;

    // value[key], read at once. The result is const so that `value[key] = x`, which
    // would assign to the copy, does not compile: write with set_item.
    const Value operator[](const Value& key) const;
    void set_item(const Value& key, const Value& item) const;

    // value(args...), keyword arguments as py::arg("name") = x.
    template <class... A>
    Value operator()(A&&... args) const {
        return object::operator()(std::forward<A>(args)...);
    }
};

namespace detail {
// A pybind11 handle or object that is not itself a Value.
template <class T>
concept OtherObject = std::derived_from<T, py::handle> && !std::derived_from<T, Value>;
}  // namespace detail

// Each binary operator for (Value, Value), and for a Value against another pybind11
// object, so that no pybind11 member operator is ever the better match.
#define RT_VALUE_BINARY(op, function)                                                   \
    inline Value operator op(const Value& a, const Value& b) { return function(a, b); } \
    template <detail::OtherObject T>                                                    \
    Value operator op(const Value& a, const T& b) {                                     \
        return function(a, b);                                                          \
    }                                                                                   \
    template <detail::OtherObject T>                                                    \
    Value operator op(const T& a, const Value& b) {                                     \
        return function(a, b);                                                          \
    }

RT_VALUE_BINARY(==, eq)
RT_VALUE_BINARY(!=, ne)
RT_VALUE_BINARY(<, lt)
RT_VALUE_BINARY(<=, le)
RT_VALUE_BINARY(>, gt)
RT_VALUE_BINARY(>=, ge)
RT_VALUE_BINARY(|, or_)
RT_VALUE_BINARY(&, and_)
RT_VALUE_BINARY(+, add)
RT_VALUE_BINARY(-, sub)
RT_VALUE_BINARY(*, mul)
RT_VALUE_BINARY(/, truediv)
RT_VALUE_BINARY(%, mod)

#undef RT_VALUE_BINARY

inline Value operator~(const Value& a) { return invert(a); }
inline Value operator-(const Value& a) { return neg(a); }

}  // namespace rt
