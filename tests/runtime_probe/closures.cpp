// Closures that pickle as "call the registered factory with the captured values".
#include "probe.h"

namespace probe {

using namespace rt;

void closures_body(Module& m) {
    // make_adder(n) returns adder(x) = x + n.
    register_closure_factory("probe.adder", [mod = m](const py::tuple& captures) {
        // The factory copies the module into its capture because it runs later, when
        // rebuild_closure asks for it. Each call builds a fresh adder under the same key, so the
        // closure pickles as this key and its captures.
        return Module(mod).closure({.name = "adder",
                                    .params = {param("x")},
                                    .body = [](const Call& c) { return c["x"] + c.captured(0); },
                                    .qualname = "make_adder.<locals>.adder"},
                                   "probe.adder", captures);
    });
    // make_adder goes through rebuild_closure rather than building the closure itself, so creation
    // and unpickling share one path; make_adder(2)(5) gives 5 + 2 = 7.
    m.def({.name = "make_adder", .params = {param("n")}, .body = [](const Call& c) {
               return rebuild_closure("probe.adder", py::make_tuple(c["n"]));
           }});
    // make_scaler(factor) returns scaler(x) = x * factor.
    register_closure_factory("probe.scaler", [mod = m](const py::tuple& captures) {
        // Same scheme as the adder under its own key; captured(0) is the factor.
        return Module(mod).closure({.name = "scaler",
                                    .params = {param("x")},
                                    .body = [](const Call& c) { return c["x"] * c.captured(0); },
                                    .qualname = "make_scaler.<locals>.scaler"},
                                   "probe.scaler", captures);
    });
    // make_scaler(3)(4) gives 4 * 3 = 12.
    m.def({.name = "make_scaler", .params = {param("factor")}, .body = [](const Call& c) {
               return rebuild_closure("probe.scaler", py::make_tuple(c["factor"]));
           }});
    // Lets tests call any registered factory by key with captures of their choosing, as unpickling
    // would.
    m.def({.name = "rebuild", .params = {param("key", builtin("str")), param("captures")}, .body = [](const Call& c) {
               return rebuild_closure(c["key"].cast<std::string>(), c["captures"].cast<py::tuple>());
           }});
}

}  // namespace probe
