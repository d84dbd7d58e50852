// Functions of many signature shapes. Each returns its bound arguments, so tests
// can hold it side by side with a `def` of the same signature.
#include "probe.h"

namespace probe {

namespace {

using namespace rt;

object bound_arguments(const Call& c, const std::vector<std::string>& names) {
    py::dict out;
    // c[i] reads the i-th parameter, so names must stay in params order; with_default(1) returns
    // {"a": 1, "b": 2}.
    for (size_t i = 0; i < names.size(); ++i) out[py::str(names[i])] = c[i];
    return out;
}

void def_shape(Module& m, const std::string& name, std::vector<Param> params, object returns = {}) {
    // Names are collected before params is moved into the definition below, because after the move
    // the vector can no longer be read.
    std::vector<std::string> names;
    for (const Param& p : params) names.push_back(p.name);
    // The body captures names by value, since it runs long after def_shape returns.
    m.def({
        .name = name,
        .params = std::move(params),
        .body = [names](const Call& c) { return bound_arguments(c, names); },
        .returns = returns,
        .doc = "Shape " + name + ".",
    });
}

}  // namespace

void shapes_body(Module& m) {
    // List and Optional become module globals, from which annotated builds its annotations.
    m.import_from("typing", {"List", "Optional"});
    // Level 1 imports Widget from the sibling classes module, so the string annotation "Widget"
    // can resolve in this module's globals.
    m.import_from("classes", {"Widget"}, 1);  // for the string annotation "Widget"
    object none = py::none();
    def_shape(m, "no_params", {});
    def_shape(m, "one", {param("a")});
    def_shape(m, "with_default", {param("a"), param("b", {}, py::int_(2))});
    def_shape(m, "two_defaults", {param("a"), param("b"), param("c", {}, py::int_(3)), param("d", {}, py::int_(4))});
    def_shape(m, "star", {star_args("args")});
    def_shape(m, "everything", {param("a"), star_args("args"), star_kwargs("kwargs")});
    // k is keyword-only and required, while m is keyword-only with a default of 1.
    def_shape(m, "keyword_only", {param("a"), kwonly("k"), kwonly("m", {}, py::int_(1))});
    def_shape(m, "star_kw_only", {param("a"), star_args("rest"), kwonly("k")});
    def_shape(m, "only_kwargs", {star_kwargs("kwargs")});
    def_shape(m, "many",
              {param("a"), param("b"), param("c"), param("d"), param("e"), param("f"), param("g"), param("h"),
               param("i", {}, py::int_(9)), kwonly("j", {}, py::int_(10))});
    // b is annotated Optional[List[str]] and c the string "Widget", both defaulting to None, and
    // the return annotation is Optional[int].
    def_shape(m, "annotated",
              {param("a", builtin("int")), param("b", object(m["Optional"][m["List"][builtin("str")]]), none),
               param("c", py::str("Widget"), none)},
              object(m["Optional"][builtin("int")]));
}

}  // namespace probe
