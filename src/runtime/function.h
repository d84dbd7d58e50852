// The native function type: C++ bodies that look like Python functions to every
// caller, decorator, `inspect`, `typing.get_type_hints`, pickle and PySpark.
#pragma once

#include "runtime/py.h"
#include "runtime/value.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rt {

class Module;

enum class Kind { positional_or_keyword, var_positional, keyword_only, var_keyword };

// One parameter. An empty handle means "none": no default (required) or no annotation.
struct Param {
    std::string name;
    Kind kind = Kind::positional_or_keyword;
    object annotation;
    object default_value;
};

// `name: annotation = default`
Param param(std::string name, object annotation = {}, object default_value = {});
// `*name: annotation`
Param star_args(std::string name = "args", object annotation = {});
// `*, name: annotation = default`
Param kwonly(std::string name, object annotation = {}, object default_value = {});
// `**name: annotation`
Param star_kwargs(std::string name = "kwargs", object annotation = {});

// One call of a native function, as its body sees it: the module the function was
// defined in (`call.module["name"]` reads a global), the bound arguments, one per
// parameter in declaration order (`*args` as a tuple, `**kwargs` as a dict, omitted
// parameters with their default), and the captured values.
//
// Arguments are rt::Values, whose operators are Python's; `Value x = c["x"]` copies
// only a reference.
class Call {
public:
    Call(const Module& module, py::handle function, std::span<const Value> values)
        : module(module), function_(function), values_(values) {}

    // The value of a declared parameter; reading an undeclared name is a fault of the
    // body and raises SystemError naming the function.
    const Value& operator[](std::string_view name) const;
    const Value& operator[](size_t index) const;
    bool is_none(std::string_view name) const { return (*this)[name].is_none(); }
    size_t size() const { return values_.size(); }

    // The values the function closes over (FunctionDef::captures), in their order.
    Value captured(size_t index) const;
    // The function being called.
    py::handle function() const { return function_; }

    // A function made without a module (make_function) sees an empty module here.
    const Module& module;

private:
    py::handle function_;
    std::span<const Value> values_;
};

using Body = std::function<object(const Call&)>;

struct FunctionDef {
    std::string name;
    std::vector<Param> params;
    Body body;
    object returns;                  // return annotation; empty for none
    std::optional<std::string> doc;  // __doc__; nullopt for None
    std::string qualname;            // defaults to name
    std::string module;              // __module__
    object globals;                  // __globals__ (the module dict), for string annotations
    // Values the body closes over, as a tuple read through Call::captured. The
    // function holds them where the garbage collector sees them: a cycle through a
    // captured value is collected, one through a C++ lambda capture is not.
    object captures;
};

// A closure that must travel to Spark executors is rebuilt there by calling the
// factory registered under `key` with the captured values: pickle sends only the key
// and the captures, never C++ state.
using ClosureFactory = std::function<object(const py::tuple& captures)>;
void register_closure_factory(const std::string& key, ClosureFactory factory);
object rebuild_closure(const std::string& key, const py::tuple& captures);

// Create a function object. A function made with `closure_key` pickles as a call of
// that factory with `captures` (which are also the function's captured values); any
// other pickles by reference (module + qualname). The parameter list is checked here:
// names, their order and the body are faults found when the function is made.
object make_function(FunctionDef def);
object make_closure(FunctionDef def, const std::string& closure_key, py::tuple captures);
// The same for a function of `module`: its bodies see the module as Call::module,
// and `__module__` and `__globals__` are the module's.
object make_function(FunctionDef def, const Module& module);
object make_closure(FunctionDef def, const std::string& closure_key, py::tuple captures, const Module& module);

// Ready the type (called once from module initialisation); it reports itself as
// `package.function`.
void init_function_type(const std::string& package);
bool is_function(py::handle obj);

}  // namespace rt
