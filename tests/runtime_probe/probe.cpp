// A test-only extension built from the runtime alone: functions of many signature
// shapes, classes built with every kind of member, and a closure that travels to
// Spark workers. Each function returns its bound arguments, so tests can hold it
// side by side with a `def` of the same signature.
#include "runtime/modules.h"
#include "runtime/value.h"

#include "emberkit/spark.h"

#include <new>
#include <stdexcept>

namespace {

using namespace rt;

object bound_arguments(const Call& a, const std::vector<std::string>& names) {
    py::dict out;
    for (size_t i = 0; i < names.size(); ++i) out[py::str(names[i])] = a[i];
    return out;
}

void errors_body(Module& m);
void ownership_body(Module& m);
void values_body(Module& m);
void calls_body(Module& m);
void spark_body(Module& m);

void def_shape(Module& m, const std::string& name, std::vector<Param> params, object returns = {}) {
    std::vector<std::string> names;
    for (const Param& p : params) names.push_back(p.name);
    m.def({
        .name = name,
        .params = std::move(params),
        .body = [names](const Call& a) { return bound_arguments(a, names); },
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
    object base =
        m.class_("Base", py::make_tuple(typing.attr("Generic")[T], abc.attr("ABC")), "A base.")
            .method({.name = "area", .params = {param("self")}, .body = [](const Call&) { return py::none(); }},
                    {abc.attr("abstractmethod")})
            .build();
    m.class_("Widget", py::make_tuple(base[builtin("int")]), "A widget.")
        .attr("KIND", py::str("widget"))
        .method({.name = "__init__",
                 .params = {param("self"), param("size", builtin("int"), py::int_(1))},
                 .body =
                     [](const Call& a) {
                         a["self"].attr("_size") = a["size"];
                         a["self"].attr("calls") = py::int_(0);
                         return py::none();
                     }})
        .method({.name = "area",
                 .params = {param("self")},
                 .body = [](const Call& a) { return mul(a["self"].attr("_size"), a["self"].attr("_size")); },
                 .returns = builtin("int"),
                 .doc = "The area."})
        .property({.name = "size",
                   .params = {param("self")},
                   .body = [](const Call& a) { return a["self"].attr("_size"); },
                   .doc = "The size."},
                  FunctionDef{.name = "size",
                              .params = {param("self"), param("value")},
                              .body =
                                  [](const Call& a) {
                                      if (truthy(lt(a["value"], py::int_(0))))
                                          raise(value_error(), cat({"negative size ", a["value"]}));
                                      a["self"].attr("_size") = a["value"];
                                      return py::none();
                                  }})
        .classmethod({.name = "unit",
                      .params = {param("cls")},
                      .body = [](const Call& a) { return a["cls"](py::int_(1)); },
                      .returns = py::str("Widget")})
        .staticmethod({.name = "describe",
                       .params = {param("text", builtin("str"))},
                       .body =
                           [](const Call& a) {
                               return py::str(cat({"widget: ", a["text"]}));
                           }})
        .method({.name = "cached_square",
                 .params = {param("self"), param("x")},
                 .body =
                     [](const Call& a) {
                         a["self"].attr("calls") = add(a["self"].attr("calls"), py::int_(1));
                         return mul(a["x"], a["x"]);
                     }},
                {import("functools").attr("lru_cache")(py::arg("maxsize") = 32)})
        .method({.name = "describe_self",
                 .params = {param("self")},
                 .body = [mod](const Call& a) { return super(mod["Widget"], a["self"]).attr("__repr__")(); }})
        .build();

    // make_adder(n) returns a closure adder(x) = x + n that pickles by its captures.
    register_closure_factory("probe.adder", [mod](const py::tuple& captures) {
        return Module(mod).closure({.name = "adder",
                                    .params = {param("x")},
                                    .body = [](const Call& a) { return add(a["x"], a.captured(0)); },
                                    .qualname = "make_adder.<locals>.adder"},
                                   "probe.adder", captures);
    });
    m.def({.name = "make_adder", .params = {param("n")}, .body = [](const Call& a) {
               return rebuild_closure("probe.adder", py::make_tuple(a["n"]));
           }});
    m.def({.name = "fail", .params = {param("message")}, .body = [](const Call& a) -> object {
               raise(value_error(), a["message"]);
           }});
    errors_body(m);
    ownership_body(m);
    values_body(m);
    calls_body(m);
    spark_body(m);
}

// Messages and C++ exceptions on their way to Python.
void errors_body(Module& m) {
    m.def({.name = "fail_with",
           .params = {param("value")},
           .body = [](const Call& a) -> object {
               raise(value_error(), cat({"label ", a["value"], " not in training data"}));
           },
           .doc = "Raises ValueError with a message made of pieces."});
    // The message through a C++ std::string on its way, as module helpers take it.
    m.def({.name = "fail_through_std_string", .params = {param("value")}, .body = [](const Call& a) -> object {
               std::string message = cat({"Target feature ", a["value"], " not present in dataframe."});
               raise(value_error(), message);
           }});
    m.def({.name = "throw_cpp", .params = {param("kind", builtin("str"))}, .body = [](const Call& a) -> object {
               std::string kind = a["kind"].cast<std::string>();
               if (kind == "bad_alloc") throw std::bad_alloc();
               if (kind == "logic_error") throw std::logic_error("probe logic error");
               if (kind == "cast") return py::int_(a["kind"].cast<int>());
               if (kind == "unknown") throw 42;
               return py::none();
           }});
    m.def({.name = "misreads", .params = {param("name")}, .body = [](const Call& a) { return a["nmae"]; }});
    m.def({.name = "misreads_captured", .params = {}, .body = [](const Call& a) { return a.captured(0); }});
    // define(fault) makes a function whose definition has `fault`.
    m.def({.name = "define",
           .params = {param("fault", builtin("str"))},
           .body = [mod = Module(m)](const Call& a) -> object {
               std::string fault = a["fault"].cast<std::string>();
               Body body = [](const Call&) { return py::none(); };
               std::vector<Param> params;
               if (fault == "duplicate") params = {param("a"), param("a")};
               if (fault == "not_identifier") params = {param("a b")};
               if (fault == "default_order") params = {param("a", {}, py::none()), param("b")};
               if (fault == "positional_after_star") params = {star_args("args"), param("a")};
               if (fault == "after_kwargs") params = {star_kwargs("kwargs"), kwonly("k")};
               if (fault == "two_stars") params = {star_args("a"), star_args("b")};
               if (fault == "no_body") body = nullptr;
               object captures = fault == "captures_not_tuple" ? object(py::list()) : object();
               return Module(mod).function({.name = "defined", .params = params, .body = body, .captures = captures});
           }});
}

// Functions owning a value through each of the fields the collector must see.
void ownership_body(Module& m) {
    m.def({.name = "hold",
           .params = {param("value"), param("route", builtin("str"))},
           .body = [mod = Module(m)](const Call& a) -> object {
               std::string route = a["route"].cast<std::string>();
               object value = a["value"];
               FunctionDef def{.name = "holder", .body = [](const Call&) { return py::none(); }};
               if (route == "default") def.params = {param("x", {}, value)};
               if (route == "kwdefault") def.params = {kwonly("x", {}, value)};
               if (route == "annotation") def.params = {param("x", value)};
               if (route == "returns") def.returns = value;
               if (route == "captured") def.captures = py::make_tuple(value);
               return Module(mod).function(std::move(def));
           }});
}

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

void values_body(Module& m) {
    m.def({.name = "value_operation",
           .params = {param("op", builtin("str")), param("a"), param("b", {}, py::none())},
           .body = [](const Call& a) { return value_operation(a["op"].cast<std::string>(), a["a"], a["b"]); }});
    // The same operators with C++ literals and pybind11 objects on either side.
    m.def({.name = "value_literals", .params = {param("x")}, .body = [](const Call& a) -> object {
               Value x = a["x"];
               py::dict out;
               out["x == ''"] = x == "";
               out["'' != x"] = "" != x;
               out["x < 2"] = x < 2;
               out["2.5 <= x"] = 2.5 <= x;
               out["x == True"] = x == true;
               out["x | py_none"] = x | py::none();
               out["py_int - x"] = py::int_(10) - x;
               out["x == x.attr"] = x == a["x"].attr("__class__");
               out["std_string > x"] = std::string("m") > x;
               out["bool(x)"] = py::bool_(static_cast<bool>(x));
               return out;
           }});
    m.def({.name = "value_set_item",
           .params = {param("container"), param("key"), param("item")},
           .body = [](const Call& a) {
               Value(a["container"]).set_item(a["key"], a["item"]);
               return a["container"];
           }});
}

// Bodies that receive one Call: the module's globals, the bound arguments as Values
// and the captured values, with no module copied into a lambda.
void calls_body(Module& m) {
    m.set("GREETING", py::str("Hello"));
    m.def({.name = "greet",
           .params = {param("name"), kwonly("punct", {}, py::str("!")), kwonly("times", {}, py::none())},
           .body = [](const Call& c) -> object {
               if (c["name"] == "") raise(value_error(), "name must not be empty");
               Value greeting = cat({c.module["GREETING"], " ", c["name"], c["punct"]});
               return c.is_none("times") ? greeting : greeting * c["times"];
           }});
    register_closure_factory("probe.scaler", [mod = Module(m)](const py::tuple& captures) {
        return Module(mod).closure({.name = "scaler",
                                    .params = {param("x")},
                                    .body = [](const Call& c) { return c["x"] * c.captured(0); },
                                    .qualname = "make_scaler.<locals>.scaler"},
                                   "probe.scaler", captures);
    });
    m.def({.name = "make_scaler", .params = {param("factor")}, .body = [](const Call& c) {
               return rebuild_closure("probe.scaler", py::make_tuple(c["factor"]));
           }});
    // A method of a built class reading the class through the module.
    object widget = m["Widget"];
    widget.attr("grown") =
        m.function({.name = "grown",
                    .params = {param("self"), param("by", {}, py::int_(1))},
                    .body = [](const Call& c) { return c.module["Widget"](c["self"].attr("_size") + c["by"]); },
                    .qualname = "Widget.grown"});
    // A function made without a module looks its globals up in an empty namespace.
    m.def({.name = "orphan_reading", .params = {param("name", builtin("str"))}, .body = [](const Call& c) {
               return make_function(
                   {.name = "orphan",
                    .body = [](const Call& c) { return c.module[c.captured(0).cast<std::string>().c_str()]; },
                    .captures = py::make_tuple(c["name"])});
           }});
    // A module object that only a cycle through one of its functions keeps alive; a
    // weak reference to it tells whether the collector freed it.
    m.def({.name = "module_in_cycle", .body = [](const Call&) {
               object module = import("types").attr("ModuleType")("emberkit_probe_cycle");
               Module temporary(module);
               temporary.def({.name = "reads_global", .body = [](const Call& c) { return c.module["value"]; }});
               return import("weakref").attr("ref")(module);
           }});
}

// The Spark helpers, run on Python values and a local Spark session by the tests.
void spark_body(Module& m) {
    using namespace emberkit;
    m.def({.name = "spark_quote_name", .params = {param("name", builtin("str"))}, .body = [](const Call& c) {
               return text(spark::quote_name(Text(c["name"])));
           }});
    m.def({.name = "spark_column", .params = {param("name")}, .body = [](const Call& c) {
               return spark::column(c["name"]);
           }});
    m.def({.name = "spark_columns", .params = {param("names")}, .body = [](const Call& c) {
               return spark::columns(c["names"]);
           }});
    m.def({.name = "spark_function", .params = {param("name", builtin("str"))}, .body = [](const Call& c) {
               return spark::F(c["name"].cast<std::string>().c_str());
           }});
    m.def({.name = "spark_type_facts", .params = {param("data_type")}, .body = [](const Call& c) {
               return py::make_tuple(text(spark::type_name(c["data_type"])), spark::is_numeric(c["data_type"]),
                                     spark::is_float(c["data_type"]));
           }});
}

void package_body(Module& m) { m.import_from("", {"shapes"}, 1); }

void broken_body(Module& m) { m.import_from("no_such_module_anywhere", {"x"}); }

void throwing_body(Module&) { throw std::logic_error("body fault"); }

const std::vector<ModuleEntry>& tree() {
    static const auto* entries = new std::vector<ModuleEntry>{
        {"emberkit_probe", true, nullptr, package_body},
        {"emberkit_probe.shapes", false, "Signature shapes.", shapes_body},
        {"emberkit_probe.broken", false, nullptr, broken_body},
        {"emberkit_probe.throwing", false, nullptr, throwing_body},
    };
    return *entries;
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_emberkit_probe() { return rt::init_extension("emberkit_probe", tree()); }
