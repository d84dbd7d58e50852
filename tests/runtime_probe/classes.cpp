// A class with every kind of member, on a generic abstract base, as a class
// statement would make it.
#include "probe.h"

namespace probe {

using namespace rt;

void classes_body(Module& m) {
    object abc = import("abc");
    object typing = import("typing");
    // T makes Base generic, so that Widget below can subclass Base[int] the way a class statement
    // would.
    object T = typing.attr("TypeVar")("T");
    // Base is built first because Widget needs the finished class object as its base; its area
    // goes through abc.abstractmethod, so with ABC among the bases Base itself cannot be
    // instantiated.
    object base =
        m.class_("Base", py::make_tuple(typing.attr("Generic")[T], abc.attr("ABC")), "A base.")
            .method({.name = "area", .params = {param("self")}, .body = [](const Call&) { return py::none(); }},
                    {abc.attr("abstractmethod")})
            .build();
    // base[builtin("int")] subscripts the generic base, so Widget's bases are Base[int]; the
    // builder chain ends in build(), which makes the class.
    m.class_("Widget", py::make_tuple(base[builtin("int")]), "A widget.")
        .attr("KIND", py::str("widget"))
        .method({.name = "__init__",
                 .params = {param("self"), param("size", builtin("int"), py::int_(1))},
                 .body =
                     [](const Call& c) {
                         // _size backs area, the size property and grown, so it must be set before
                         // any of them runs.
                         py::setattr(c["self"], "_size", c["size"]);
                         // calls starts at zero so that cached_square's counter shows how many
                         // calls got past the cache.
                         py::setattr(c["self"], "calls", py::int_(0));
                         return py::none();
                     }})
        .method({.name = "area",
                 .params = {param("self")},
                 .body = [](const Call& c) { return c["self"].attr("_size") * c["self"].attr("_size"); },
                 .returns = builtin("int"),
                 .doc = "The area."})
        .property({.name = "size",
                   .params = {param("self")},
                   .body = [](const Call& c) { return c["self"].attr("_size"); },
                   .doc = "The size."},
                  FunctionDef{.name = "size",
                              .params = {param("self"), param("value")},
                              .body =
                                  [](const Call& c) {
                                      // The setter checks before storing, so a rejected value
                                      // leaves _size unchanged; setting -3 raises
                                      // ValueError("negative size -3").
                                      if (c["value"] < 0) raise(value_error(), cat({"negative size ", c["value"]}));
                                      py::setattr(c["self"], "_size", c["value"]);
                                      return py::none();
                                  }})
        .classmethod({.name = "unit",
                      .params = {param("cls")},
                      .body = [](const Call& c) { return c["cls"](1); },
                      .returns = py::str("Widget")})
        .staticmethod({.name = "describe",
                       .params = {param("text", builtin("str"))},
                       .body =
                           [](const Call& c) {
                               // cat returns a Text, and wrapping it gives a plain str, e.g.
                               // describe("x") returns "widget: x".
                               return py::str(cat({"widget: ", c["text"]}));
                           }})
        .method({.name = "cached_square",
                 .params = {param("self"), param("x")},
                 .body =
                     [](const Call& c) {
                         // lru_cache(maxsize=32) keys on (self, x), so calling cached_square(3)
                         // twice returns 9 both times while calls goes from 0 to 1, not 2.
                         py::setattr(c["self"], "calls", c["self"].attr("calls") + 1);
                         return c["x"] * c["x"];
                     }},
                {import("functools").attr("lru_cache")(py::arg("maxsize") = 32)})
        // Members reading the class through the module, as a method's body reads a global.
        .method({.name = "describe_self",
                 .params = {param("self")},
                 .body = [](const Call& c) { return super(c.module["Widget"], c["self"]).attr("__repr__")(); }})
        .method({.name = "grown",
                 .params = {param("self"), param("by", {}, py::int_(1))},
                 .body = [](const Call& c) { return c.module["Widget"](c["self"].attr("_size") + c["by"]); }})
        .build();
}

}  // namespace probe
