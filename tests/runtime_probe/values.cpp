// Python's operators on rt::Value, against objects and C++ literals.
#include "probe.h"

namespace probe {

namespace {

using namespace rt;

// Each operator of Value against an object and against C++ literals, as Python
// would apply it, so tests can hold the results side by side with the operator module.
object value_operation(const std::string& op, const Value& a, const Value& b) {
    if (op == "eq") return a == b;
    if (op == "ne") return a != b;
    if (op == "lt") return a < b;
    if (op == "le") return a <= b;
    if (op == "gt") return a > b;
    if (op == "ge") return a >= b;
    if (op == "or_") return a | b;
    if (op == "and_") return a & b;
    if (op == "add") return a + b;
    if (op == "sub") return a - b;
    if (op == "mul") return a * b;
    if (op == "truediv") return a / b;
    if (op == "mod") return a % b;
    if (op == "getitem") return a[b];
    if (op == "call") return a(b);
    if (op == "invert") return ~a;
    if (op == "neg") return -a;
    if (op == "truth") return py::bool_(static_cast<bool>(a));
    raise(value_error(), cat({"no operation ", op}));
}

}  // namespace

void values_body(Module& m) {
    m.def({.name = "value_operation",
           .params = {param("op", builtin("str")), param("a"), param("b", {}, py::none())},
           .body = [](const Call& c) { return value_operation(c["op"].cast<std::string>(), c["a"], c["b"]); }});
    // The same operators with C++ literals and pybind11 objects on either side.
    m.def({.name = "value_literals", .params = {param("x")}, .body = [](const Call& c) -> object {
               Value x = c["x"];
               py::dict out;
               out["x == ''"] = x == "";
               out["'' != x"] = "" != x;
               out["x < 2"] = x < 2;
               out["2.5 <= x"] = 2.5 <= x;
               out["x == True"] = x == true;
               out["x | py_none"] = x | py::none();
               out["py_int - x"] = py::int_(10) - x;
               out["x == x.attr"] = x == c["x"].attr("__class__");
               out["std_string > x"] = std::string("m") > x;
               out["bool(x)"] = py::bool_(static_cast<bool>(x));
               return out;
           }});
    m.def({.name = "value_set_item",
           .params = {param("container"), param("key"), param("item")},
           .body = [](const Call& c) {
               Value(c["container"]).set_item(c["key"], c["item"]);
               return c["container"];
           }});
}

}  // namespace probe
