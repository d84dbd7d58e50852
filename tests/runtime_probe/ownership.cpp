// Functions owning a value through each of the fields the collector must see.
#include "probe.h"

namespace probe {

using namespace rt;

void ownership_body(Module& m) {
    m.def({.name = "hold",
           .params = {param("value"), param("route", builtin("str"))},
           .body = [](const Call& c) -> object {
               std::string route = c["route"].cast<std::string>();
               object value = c["value"];
               FunctionDef def{.name = "holder", .body = [](const Call&) { return py::none(); }};
               if (route == "default") def.params = {param("x", {}, value)};
               if (route == "kwdefault") def.params = {kwonly("x", {}, value)};
               if (route == "annotation") def.params = {param("x", value)};
               if (route == "returns") def.returns = value;
               if (route == "captured") def.captures = py::make_tuple(value);
               return Module(c.module).function(std::move(def));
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

}  // namespace probe
