// Building ordinary Python classes from C++ members, the way a class statement does:
// types.new_class with the bases as written (generic aliases, abstract host bases and
// their metaclass behave as in Python) and a namespace filled in source order.
#pragma once

#include "runtime/function.h"

#include <optional>
#include <string>
#include <vector>

namespace rt {

class Module;

class ClassBuilder {
public:
    // `class name(*bases, **kwds): "doc"` in `module`.
    ClassBuilder(Module& module, std::string name, py::tuple bases = py::tuple(),
                 std::optional<std::string> doc = std::nullopt, py::dict kwds = py::dict());

    ClassBuilder& attr(const std::string& name, object value);
    // A method; `decorators` are listed outermost first, as written above a def.
    ClassBuilder& method(FunctionDef def, std::vector<object> decorators = {});
    ClassBuilder& property(FunctionDef getter, std::optional<FunctionDef> setter = std::nullopt);
    // `@classmethod` outermost, then `decorators` (outermost first).
    ClassBuilder& classmethod(FunctionDef def, std::vector<object> decorators = {});
    ClassBuilder& staticmethod(FunctionDef def);

    // Create the class and bind it in the module under its name.
    object build();

private:
    object function(FunctionDef def);

    Module& module_;
    std::string name_;
    py::tuple bases_;
    std::optional<std::string> doc_;
    py::dict kwds_;
    std::vector<std::pair<std::string, object>> members_;
};

// super(cls, self): zero-argument super() written out.
object super(py::handle cls, py::handle self);

}  // namespace rt
