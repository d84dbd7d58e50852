// The module tree: every dotted name of the package is served from this one
// extension file by a finder/loader on sys.meta_path, and each module body (a C++
// function) runs through the import system exactly once, as a .py body would.
#pragma once

#include "runtime/classes.h"
#include "runtime/function.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace rt {

// A name in an import statement: `name` or `name as alias`.
struct Alias {
    Alias(const char* name) : name(name), as(name) {}
    Alias(const char* name, const char* as) : name(name), as(as) {}
    const char* name;
    const char* as;
};

// The module object a body runs in: its global namespace, imports and definitions.
// A Module is two references (the module and its namespace), made for every call of
// a function that has one, so it is cheap to make and copy.
class Module {
public:
    explicit Module(object module);

    std::string name() const;  // __name__
    object object_() const { return module_; }
    object globals() const { return globals_; }

    object operator[](const char* name) const;  // a global of this module
    void set(const std::string& name, object value);

    // import a.b (binds a) / import a.b as c (binds c, the module a.b)
    void import(const char* module);
    void import_as(const char* module, const char* alias);
    // from module import names; `level` > 0 for relative imports ("." is level 1)
    void import_from(const char* module, std::initializer_list<Alias> names, int level = 0);

    // A function of this module (module, globals and qualname filled in), not bound.
    object function(FunctionDef def);
    // `def`: create the function and bind it under its name.
    object def(FunctionDef def);
    // A closure that travels to executors (see make_closure), not bound.
    object closure(FunctionDef def, const std::string& key, py::tuple captures);
    ClassBuilder class_(std::string name, py::tuple bases = py::tuple(), std::optional<std::string> doc = std::nullopt,
                        py::dict kwds = py::dict());

private:
    object module_;
    object globals_;
};

using ModuleBody = void (*)(Module&);

struct ModuleEntry {
    const char* name;  // dotted name
    bool is_package;
    const char* doc;  // nullptr: no docstring
    ModuleBody body;
};

// Called from the extension's exec slot with the top-level package: makes it a
// package, installs the finder for the other entries and runs the package's body.
void install_module_tree(object package, const std::vector<ModuleEntry>& tree);

// The whole of an extension's PyInit function:
//     extern "C" PYBIND11_EXPORT PyObject* PyInit_name() { return rt::init_extension("name", tree()); }
// `package` names the extension, and through it the function type (`name.function`);
// the first entry of `tree` is the package itself and every other entry lies inside
// it. The runtime keeps process-wide state (the function type, the module table,
// closure factories), so the extension loads in the main interpreter only and fails
// with ImportError in a sub-interpreter.
PyObject* init_extension(const char* package, const std::vector<ModuleEntry>& tree);

}  // namespace rt
