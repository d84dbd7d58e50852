// Bodies that receive one Call: the module's globals, the bound arguments as Values
// and the captured values, with no module copied into a lambda.
#include "probe.h"

namespace probe {

using namespace rt;

void calls_body(Module& m) {
    m.set("GREETING", py::str("Hello"));
    m.def({.name = "greet",
           .params = {param("name"), kwonly("punct", {}, py::str("!")), kwonly("times", {}, py::none())},
           .body = [](const Call& c) -> object {
               if (c["name"] == "") raise(value_error(), "name must not be empty");
               Value greeting = cat({c.module["GREETING"], " ", c["name"], c["punct"]});
               return c.is_none("times") ? greeting : greeting * c["times"];
           }});
    // A function made without a module looks its globals up in an empty namespace.
    m.def({.name = "orphan_reading", .params = {param("name", builtin("str"))}, .body = [](const Call& c) {
               return make_function(
                   {.name = "orphan",
                    .body = [](const Call& c) { return c.module[c.captured(0).cast<std::string>().c_str()]; },
                    .captures = py::make_tuple(c["name"])});
           }});
}

}  // namespace probe
