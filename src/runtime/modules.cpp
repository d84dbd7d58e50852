/*
 * Serves every submodule of an extension package from the one shared library. init_extension
 * records the package name and the module table and returns a multi-phase module definition whose
 * exec slot checks the table, readies the function type and calls install_module_tree. That call
 * makes the top module a package, appends a finder/loader instance to sys.meta_path once per
 * process and runs the package body. Later imports of dotted names reach find_spec and
 * exec_module, which look the name up in the same table and run its body in the module object the
 * import system created. Module wraps a module object and its namespace dict so bodies can read
 * globals, import and define functions.
 */
#include "runtime/modules.h"

#include "runtime/boundary.h"

#include <string_view>

namespace rt {

namespace {

// The table lives as long as the process, as do the modules it describes.
const std::vector<ModuleEntry>* module_tree = nullptr;
// Set from the package's __file__ and given as the origin of every submodule spec; it holds its
// own reference, replaced on each install.
PyObject* extension_file = nullptr;  // a str; paths need not be valid UTF-8

// Compared as Python strings: the finder sees every name imported anywhere, and a
// name that is not UTF-8 encodable is simply not ours.
const ModuleEntry* find_entry(py::handle name) {
    // A non-str name cannot be compared with PyUnicode_CompareWithASCIIString, so it is turned
    // away first.
    if (!PyUnicode_Check(name.ptr())) return nullptr;
    // A linear scan where the first equal name wins, so a later duplicate in the table is never
    // reached.
    for (const ModuleEntry& entry : *module_tree)
        if (PyUnicode_CompareWithASCIIString(name.ptr(), entry.name) == 0) return &entry;
    return nullptr;
}

void run_body(const ModuleEntry& entry, object module) {
    // The docstring is set before the body runs, so a body may still replace __doc__.
    if (entry.doc) module.attr("__doc__") = py::str(entry.doc);
    Module m(module);
    entry.body(m);
}

// Builds the finder/loader class in the package namespace, removes the name again so the package
// shows no such attribute, and returns a single instance of it.
object make_loader(Module& package) {
    ClassBuilder loader(package, "_ModuleTreeLoader", py::tuple(),
                        "Finds and loads the submodules compiled into this extension.");
    loader.method({
        .name = "find_spec",
        .params = {param("self"), param("fullname"), param("path", {}, py::none()), param("target", {}, py::none())},
        .body = [](const Call& c) -> object {
            object fullname = c["fullname"];
            const ModuleEntry* entry = find_entry(fullname);
            // The first entry is the package itself, already imported through the extension's
            // init; returning None for it and for unknown names leaves them to other finders.
            if (entry == nullptr || entry == &module_tree->front()) return py::none();
            // With is_package true, spec_from_loader gives the spec an empty
            // submodule_search_locations, which makes the new module a package.
            object spec =
                import("importlib.util")
                    .attr("spec_from_loader")(fullname, c["self"], py::arg("origin") = py::handle(extension_file),
                                              py::arg("is_package") = entry->is_package);
            // has_location makes the import system set the module's __file__ from the origin.
            spec.attr("has_location") = true;
            return spec;
        },
    });
    loader.method({
        .name = "create_module",
        .params = {param("self"), param("spec")},
        .body = [](const Call&) -> object { return py::none(); },
    });
    loader.method({
        .name = "exec_module",
        .params = {param("self"), param("module")},
        .body = [](const Call& c) -> object {
            object name = c["module"].attr("__name__");
            const ModuleEntry* entry = find_entry(name);
            // The lookup goes by the module's __name__, so a module whose name has no entry fails
            // with ImportError rather than running nothing.
            if (entry == nullptr) raise(PyExc_ImportError, cat({"no module body for ", name}));
            run_body(*entry, c["module"]);
            return py::none();
        },
    });
    loader.method({
        .name = "rebuild_closure",
        .params = {param("self"), param("key"), param("captures")},
        .body = [](const Call& c) -> object {
            // The key must convert to std::string and the captures must be a tuple, or the casts
            // raise before any factory is called.
            return rebuild_closure(c["key"].cast<std::string>(), c["captures"].cast<py::tuple>());
        },
    });
    object cls = loader.build();
    py::delattr(package.object_(), "_ModuleTreeLoader");
    return cls();
}

}  // namespace

namespace {

// A module object's namespace without an attribute lookup (a call makes a Module).
object namespace_of(const object& module) {
    // PyModule_GetDict returns a borrowed reference, hence the borrow; any other object falls back
    // to its __dict__ attribute.
    if (PyModule_Check(module.ptr())) return py::reinterpret_borrow<object>(PyModule_GetDict(module.ptr()));
    return module.attr("__dict__");
}

}  // namespace

// module_ is declared before globals_, so namespace_of reads the already moved-in member, not the
// moved-from parameter.
Module::Module(object module) : module_(std::move(module)), globals_(namespace_of(module_)) {}

std::string Module::name() const { return module_.attr("__name__").cast<std::string>(); }

object Module::operator[](const char* name) const {
    // Only this module's own namespace is searched, with no fallback to builtins; a missing name
    // raises NameError as Python would.
    object value = py::reinterpret_borrow<object>(PyDict_GetItemString(globals_.ptr(), name));
    if (!value) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return value;
}

void Module::set(const std::string& name, object value) { globals_[py::str(name)] = value; }

void Module::import(const char* module) {
    // With an empty fromlist __import__ returns the top package: for "os.path" it returns os, and
    // first becomes "os"; with no dot find gives npos and the whole name is kept.
    object top = py::module_::import("builtins").attr("__import__")(module, globals_, py::none(), py::tuple(), 0);
    std::string first(module);
    first = first.substr(0, first.find('.'));
    set(first, top);
}

// import_module returns the leaf module itself, so "a.b as c" binds c to a.b.
void Module::import_as(const char* module, const char* alias) {
    set(alias, py::module_::import("importlib").attr("import_module")(module));
}

void Module::import_from(const char* module, std::initializer_list<Alias> names, int level) {
    py::list fromlist;
    for (const Alias& alias : names) fromlist.append(alias.name);
    // A non-empty fromlist makes __import__ return the named module itself and import listed
    // submodules; level > 0 resolves against these globals.
    object source = py::module_::import("builtins").attr("__import__")(module, globals_, py::none(), fromlist, level);
    for (const Alias& alias : names) {
        // A name that is neither an attribute nor an importable submodule raises ImportError in
        // Python's own wording.
        if (!py::hasattr(source, alias.name)) {
            raise(PyExc_ImportError,
                  cat({"cannot import name '", alias.name, "' from '", object(source.attr("__name__")), "'"}));
        }
        set(alias.as, source.attr(alias.name));
    }
}

object Module::function(FunctionDef def) { return make_function(std::move(def), *this); }

object Module::def(FunctionDef def) {
    // The name is copied before def is moved into function.
    std::string name = def.name;
    object fn = function(std::move(def));
    set(name, fn);
    return fn;
}

object Module::closure(FunctionDef def, const std::string& key, py::tuple captures) {
    return make_closure(std::move(def), key, std::move(captures), *this);
}

ClassBuilder Module::class_(std::string name, py::tuple bases, std::optional<std::string> doc, py::dict kwds) {
    return ClassBuilder(*this, std::move(name), std::move(bases), std::move(doc), std::move(kwds));
}

void install_module_tree(object package, const std::vector<ModuleEntry>& tree) {
    module_tree = &tree;
    const ModuleEntry& top = tree.front();
    // Py_XSETREF drops the previous reference, so a repeated install does not leak the old str.
    Py_XSETREF(extension_file, object(package.attr("__file__")).release().ptr());
    // An empty __path__ marks the package, and path-based finders find nothing in it, leaving
    // every submodule to this loader.
    py::list path;
    package.attr("__path__") = path;
    package.attr("__package__") = top.name;
    object spec = package.attr("__spec__");
    // The spec shares the same list object as __path__.
    if (!spec.is_none()) spec.attr("submodule_search_locations") = path;

    // Once per process: an import retried after a failing package body finds the
    // loader already in place.
    static bool loader_installed = false;
    if (!loader_installed) {
        Module m(package);
        import("sys").attr("meta_path").attr("append")(make_loader(m));
        loader_installed = true;
    }
    // The body runs after the finder is in place, so the package body can import its own
    // submodules.
    run_body(top, package);
}

namespace {

const char* extension_package = nullptr;
const std::vector<ModuleEntry>* extension_tree = nullptr;

// The table is the extension's own: a fault in it shows on the first import.
void check_tree(const std::vector<ModuleEntry>& tree) {
    std::string package = extension_package;
    if (tree.empty() || tree.front().name != package || !tree.front().is_package)
        raise(PyExc_SystemError, cat({"the module tree of ", package, " must begin with the package itself"}));
    // For package "pkg", "pkg.io" passes, while "pkgx.io" fails because its first four characters
    // are "pkgx", not "pkg."; a repeated "pkg" fails too.
    for (const ModuleEntry& entry : tree)
        if (&entry != &tree.front() && std::string_view(entry.name).substr(0, package.size() + 1) != package + ".")
            raise(PyExc_SystemError, cat({"module ", entry.name, " lies outside the package ", package}));
}

int exec_extension(PyObject* module) {
    // Before any object is made: state shared with another interpreter is the fault.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters", extension_package);
        return -1;
    }
    return guard(
        [&] {
            check_tree(*extension_tree);
            // The function type is readied before any module body runs, since bodies make
            // functions.
            init_function_type(extension_package);
            install_module_tree(py::reinterpret_borrow<object>(module), *extension_tree);
            return 0;
        },
        -1);
}

// Only an exec slot, plus on 3.12 and later a declaration refusing sub-interpreters; the zero
// entry ends the array.
PyModuleDef_Slot extension_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_extension)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// m_name starts null and is filled by init_extension; size 0 means no per-module state and no
// method table.
PyModuleDef extension_definition = {
    PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, extension_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// The tree is kept by pointer and read when exec_extension runs, so it must outlive the import;
// PyModuleDef_Init returns the definition for multi-phase initialisation.
PyObject* init_extension(const char* package, const std::vector<ModuleEntry>& tree) {
    extension_package = package;
    extension_tree = &tree;
    extension_definition.m_name = package;
    return PyModuleDef_Init(&extension_definition);
}

}  // namespace rt
