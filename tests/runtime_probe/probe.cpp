// A test-only extension built from the runtime alone: functions of many signature
// shapes, classes built with every kind of member, and a closure that travels to
// Spark workers. Each function returns its bound arguments, so tests can hold it
// side by side with a `def` of the same signature.
#include "runtime/modules.h"

namespace {

using namespace rt;

object bound_arguments(const Args& a, const std::vector<std::string>& names) {
    py::dict out;
    for (size_t i = 0; i < names.size(); ++i) out[py::str(names[i])] = a[i];
    return out;
}

void def_shape(Module& m, const std::string& name, std::vector<Param> params, object returns = {}) {
    std::vector<std::string> names;
    for (const Param& p : params) names.push_back(p.name);
    m.def({
        .name = name,
        .params = std::move(params),
        .body = [names](const Args& a) { return bound_arguments(a, names); },
        .returns = returns,
        .doc = "Shape " + name + ".",
    });
}

void shapes_body(Module& m) {
    m.import_from("typing", {"List", "Optional"});
    object none = py::none();
    def_shape(m, "no_params", {});
    def_shape(m, "one", {param("a")});
    def_shape(m, "with_default", {param("a"), param("b", {}, py::int_(2))});
    def_shape(m, "two_defaults", {param("a"), param("b"), param("c", {}, py::int_(3)), param("d", {}, py::int_(4))});
    def_shape(m, "star", {star_args("args")});
    def_shape(m, "everything", {param("a"), star_args("args"), star_kwargs("kwargs")});
    def_shape(m, "keyword_only", {param("a"), kwonly("k"), kwonly("m", {}, py::int_(1))});
    def_shape(m, "star_kw_only", {param("a"), star_args("rest"), kwonly("k")});
    def_shape(m, "only_kwargs", {star_kwargs("kwargs")});
    def_shape(m, "annotated",
              {param("a", builtin("int")), param("b", object(m["Optional"][m["List"][builtin("str")]]), none),
               param("c", py::str("Widget"), none)},
              object(m["Optional"][builtin("int")]));

    // A class with every kind of member, on a generic abstract base.
    Module mod = m;
    object abc = import("abc");
    object typing = import("typing");
    object T = typing.attr("TypeVar")("T");
    object base = m.class_("Base", py::make_tuple(typing.attr("Generic")[T], abc.attr("ABC")), "A base.")
                      .method({.name = "area", .params = {param("self")}, .body = [](const Args&) { return py::none(); }},
                              {abc.attr("abstractmethod")})
                      .build();
    m.class_("Widget", py::make_tuple(base[builtin("int")]), "A widget.")
        .attr("KIND", py::str("widget"))
        .method({.name = "__init__", .params = {param("self"), param("size", builtin("int"), py::int_(1))},
                 .body = [](const Args& a) {
                     a["self"].attr("_size") = a["size"];
                     a["self"].attr("calls") = py::int_(0);
                     return py::none();
                 }})
        .method({.name = "area", .params = {param("self")},
                 .body = [](const Args& a) { return mul(a["self"].attr("_size"), a["self"].attr("_size")); },
                 .returns = builtin("int"), .doc = "The area."})
        .property({.name = "size", .params = {param("self")},
                   .body = [](const Args& a) { return a["self"].attr("_size"); }, .doc = "The size."},
                  FunctionDef{.name = "size", .params = {param("self"), param("value")},
                              .body = [](const Args& a) {
                                  if (truthy(lt(a["value"], py::int_(0))))
                                      raise(value_error(), cat({"negative size ", a["value"]}));
                                  a["self"].attr("_size") = a["value"];
                                  return py::none();
                              }})
        .classmethod({.name = "unit", .params = {param("cls")},
                      .body = [](const Args& a) { return a["cls"](py::int_(1)); }, .returns = py::str("Widget")})
        .staticmethod({.name = "describe", .params = {param("text", builtin("str"))},
                       .body = [](const Args& a) { return py::str(cat({"widget: ", a["text"]})); }})
        .method({.name = "cached_square", .params = {param("self"), param("x")},
                 .body = [](const Args& a) {
                     a["self"].attr("calls") = add(a["self"].attr("calls"), py::int_(1));
                     return mul(a["x"], a["x"]);
                 }},
                {import("functools").attr("lru_cache")(py::arg("maxsize") = 32)})
        .method({.name = "describe_self", .params = {param("self")},
                 .body = [mod](const Args& a) {
                     return super(mod["Widget"], a["self"]).attr("__repr__")();
                 }})
        .build();

    // make_adder(n) returns a closure adder(x) = x + n that pickles by its captures.
    register_closure_factory("probe.adder", [mod](const py::tuple& captures) {
        object n = captures[0];
        return Module(mod).closure({.name = "adder", .params = {param("x")},
                                    .body = [n](const Args& a) { return add(a["x"], n); },
                                    .qualname = "make_adder.<locals>.adder"},
                                   "probe.adder", py::make_tuple(n));
    });
    m.def({.name = "make_adder", .params = {param("n")},
           .body = [](const Args& a) { return rebuild_closure("probe.adder", py::make_tuple(a["n"])); }});
    m.def({.name = "fail", .params = {param("message")},
           .body = [](const Args& a) -> object { raise(value_error(), a["message"]); }});
}

void package_body(Module& m) { m.import_from("", {"shapes"}, 1); }

void broken_body(Module& m) { m.import_from("no_such_module_anywhere", {"x"}); }

const std::vector<ModuleEntry>& tree() {
    static const auto* entries = new std::vector<ModuleEntry>{
        {"emberkit_probe", true, nullptr, package_body},
        {"emberkit_probe.shapes", false, "Signature shapes.", shapes_body},
        {"emberkit_probe.broken", false, nullptr, broken_body},
    };
    return *entries;
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_emberkit_probe() { return rt::init_extension(tree()); }
