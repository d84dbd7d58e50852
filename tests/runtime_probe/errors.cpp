// Messages, C++ exceptions on their way to Python, and faults of definitions and
// bodies.
#include "probe.h"

#include <new>
#include <stdexcept>

namespace probe {

using namespace rt;

void errors_body(Module& m) {
    m.def({.name = "fail", .params = {param("message")}, .body = [](const Call& c) -> object {
               // The argument is handed over as an object, not turned into text, so fail(3) raises
               // ValueError(3) with the int itself as its argument.
               raise(value_error(), c["message"]);
           }});
    m.def({.name = "fail_with",
           .params = {param("value")},
           .body = [](const Call& c) -> object {
               // With value 7, the message is "label 7 not in training data".
               raise(value_error(), cat({"label ", c["value"], " not in training data"}));
           },
           .doc = "Raises ValueError with a message made of pieces."});
    // The message through a C++ std::string on its way, as module helpers take it.
    m.def({.name = "fail_through_std_string", .params = {param("value")}, .body = [](const Call& c) -> object {
               // The Text from cat becomes a std::string here, and raise turns it back, so a value
               // holding lone surrogates still reaches the message unchanged.
               std::string message = cat({"Target feature ", c["value"], " not present in dataframe."});
               raise(value_error(), message);
           }});
    m.def({.name = "throw_cpp", .params = {param("kind", builtin("str"))}, .body = [](const Call& c) -> object {
               std::string kind = c["kind"].cast<std::string>();
               // Each kind throws a different C++ exception on its way out of the body, and any
               // other kind returns None.
               if (kind == "bad_alloc") throw std::bad_alloc();
               if (kind == "logic_error") throw std::logic_error("probe logic error");
               // Converting the str "cast" to int always fails, so this branch throws pybind11's
               // cast error.
               if (kind == "cast") return py::int_(c["kind"].cast<int>());
               if (kind == "unknown") throw 42;
               return py::none();
           }});
    // The key read is not among the parameters, so the body reads a name that was never bound.
    m.def({.name = "misreads", .params = {param("name")}, .body = [](const Call& c) { return c["nmae"]; }});
    // No captures are given, so index 0 has nothing behind it.
    m.def({.name = "misreads_captured", .params = {}, .body = [](const Call& c) { return c.captured(0); }});
    // define(fault) makes a function whose definition has `fault`.
    m.def({.name = "define", .params = {param("fault", builtin("str"))}, .body = [](const Call& c) -> object {
               std::string fault = c["fault"].cast<std::string>();
               Body body = [](const Call&) { return py::none(); };
               std::vector<Param> params;
               // At most one fault string matches, and each one builds a single ill-formed
               // definition; an unknown fault leaves a valid function with no parameters.
               if (fault == "duplicate") params = {param("a"), param("a")};
               if (fault == "not_identifier") params = {param("a b")};
               if (fault == "default_order") params = {param("a", {}, py::none()), param("b")};
               if (fault == "positional_after_star") params = {star_args("args"), param("a")};
               if (fault == "after_kwargs") params = {star_kwargs("kwargs"), kwonly("k")};
               if (fault == "two_stars") params = {star_args("a"), star_args("b")};
               if (fault == "no_body") body = nullptr;
               // Only "captures_not_tuple" passes a list; every other fault passes an empty
               // object, so the function has no captures.
               object captures = fault == "captures_not_tuple" ? object(py::list()) : object();
               // Wrapping the caller's module gives the defined function this module as its
               // globals.
               return Module(c.module).function(
                   {.name = "defined", .params = params, .body = body, .captures = captures});
           }});
}

}  // namespace probe
