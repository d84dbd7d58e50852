/*
 * Implements a C++ function type that behaves like a Python function. make_impl checks a
 * FunctionDef's parameters as a def statement would, make_parts builds every Python object the
 * function will own, and new_function fills a garbage-collected FunctionObject. A call goes
 * through vectorcall: bind_arguments maps positional and keyword arguments onto one slot per
 * parameter in CPython's order, with its error texts, and the body receives them as a Call.
 * Getters expose the name, annotations and a lazily built signature. Pickling saves a function by
 * name, or for closures by a stored reduce value that rebuilds it from a registered factory.
 * init_function_type must run before any function is made.
 */
#include "runtime/function.h"

#include "runtime/boundary.h"
#include "runtime/modules.h"

#include <structmember.h>

#include <array>
#include <map>
#include <memory>
#include <utility>

namespace rt {

// Each helper builds one parameter kind; an empty annotation or default object means none.
Param param(std::string name, object annotation, object default_value) {
    return {std::move(name), Kind::positional_or_keyword, std::move(annotation), std::move(default_value)};
}
Param star_args(std::string name, object annotation) {
    return {std::move(name), Kind::var_positional, std::move(annotation), {}};
}
Param kwonly(std::string name, object annotation, object default_value) {
    return {std::move(name), Kind::keyword_only, std::move(annotation), std::move(default_value)};
}
Param star_kwargs(std::string name, object annotation) {
    return {std::move(name), Kind::var_keyword, std::move(annotation), {}};
}

namespace {

// What a function knows in C++: parameter names and kinds, and the body. Python
// objects (defaults, annotations, captured values) live on the function object.
struct FunctionImpl {
    // names and kinds are parallel: index j describes the same parameter in both, and in
    // param_names and the bound values.
    std::vector<std::string> names;
    std::vector<Kind> kinds;
    Body body;
    // make_impl puts positional parameters first, so they are indices 0 to positional_count - 1.
    size_t positional_count = 0;  // parameters that take positional arguments
    // Indices of *args and **kwargs in the parameter list, when declared.
    std::optional<size_t> var_positional, var_keyword;
};

// vectorcall sits right after the object head; tp_vectorcall_offset points CPython at it.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* param_names;  // tuple of interned str, one per parameter; never cleared
    // Visited and cleared: every object here may lead back to the function. The name
    // and qualname may be str subclasses with a __dict__; clearing resets them to ""
    // (as CPython's function does), so a function is always printable.
    PyObject* name;
    PyObject* qualname;
    PyObject* defining_module;  // the module object, seen by bodies as Call::module; or NULL
    PyObject* module;           // __module__
    PyObject* doc;
    PyObject* globals;
    // Lines up with the last positional parameters: with three positional parameters and two
    // defaults, defaults[0] belongs to parameter 1.
    PyObject* defaults;      // tuple of trailing positional defaults, or NULL (__defaults__)
    PyObject* kwdefaults;    // dict of keyword-only defaults, or NULL (__kwdefaults__)
    PyObject* annotations;   // dict, or NULL after `del f.__annotations__`
    // Cleared when the annotations change, and rebuilt on next access.
    PyObject* signature;     // built on first access
    PyObject* captures;      // tuple of captured values, or NULL
    // Set only for closures and for the objects made by reduces_to.
    PyObject* reduce_value;  // NULL: pickle by reference
    // Owned by the function and deleted in function_dealloc.
    FunctionImpl* impl;
};

// Only the head is set here; init_function_type fills the rest and readies it.
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

object borrow(PyObject* obj) { return py::reinterpret_borrow<object>(obj); }

size_t default_count(const FunctionObject* f) {
    return f->defaults ? static_cast<size_t>(PyTuple_GET_SIZE(f->defaults)) : 0;
}

// The first positional parameter with a default (positional_count when none has one).
size_t first_default(const FunctionObject* f) {
    // Example: 3 positional parameters and 1 default give 2; min keeps the result from going below
    // zero.
    size_t count = f->impl->positional_count;
    return count - std::min(default_count(f), count);
}

// The default of positional parameter j; empty when it has none.
object positional_default(const FunctionObject* f, size_t j) {
    size_t first = first_default(f);
    // Example: with first_default 2 and defaults (10,), j = 2 gives 10 and j = 1 gives an empty
    // object.
    if (!f->defaults || j < first || j >= f->impl->positional_count) return {};
    return borrow(PyTuple_GET_ITEM(f->defaults, j - first));
}

// ---- CPython's own argument error texts ----------------------------------------
// Built as Python strings: keyword names may hold lone surrogates, and the
// qualname may have been set to any str.

[[noreturn]] void type_error(const py::str& message) { raise(PyExc_TypeError, message); }

py::str quoted(py::handle name) { return cat({"'", name, "'"}); }

// Follows CPython's list style: 'a'; 'a' and 'b'; 'a', 'b', and 'c', the last built from "'a', ",
// "'b', " and "and 'c'" joined with no separator.
py::str quoted_list(const std::vector<py::str>& names) {
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return cat({quoted(names[0]), " and ", quoted(names[1])});
    py::list parts;
    for (size_t i = 0; i + 1 < names.size(); ++i) parts.append(cat({quoted(names[i]), ", "}));
    parts.append(cat({"and ", quoted(names.back())}));
    return py::str("").attr("join")(parts);
}

std::string plural(size_t n) { return n == 1 ? "" : "s"; }

// Example text: "f() missing 2 required positional arguments: 'a' and 'b'".
[[noreturn]] void missing_arguments(const FunctionObject* f, const char* kind, const std::vector<py::str>& names) {
    type_error(cat({f->qualname, "() missing ", std::to_string(names.size()), " required ", kind, " argument",
                    plural(names.size()), ": ", quoted_list(names)}));
}

// Example: 3 positional parameters with 1 default and 4 given read "f() takes from 2 to 3
// positional arguments but 4 were given"; keyword-only arguments given add "positional arguments
// (and 1 keyword-only argument)" before "were".
[[noreturn]] void too_many_positional(const FunctionObject* f, size_t given, size_t kwonly_given) {
    size_t count = f->impl->positional_count;
    size_t defaults = std::min(default_count(f), count);
    std::string takes =
        defaults ? "from " + std::to_string(count - defaults) + " to " + std::to_string(count) : std::to_string(count);
    std::string kwonly_text;
    if (kwonly_given)
        kwonly_text = " positional argument" + plural(given) + " (and " + std::to_string(kwonly_given) +
                      " keyword-only argument" + plural(kwonly_given) + ")";
    type_error(cat({f->qualname, "() takes ", takes, " positional argument", plural(count), " but ",
                    std::to_string(given), kwonly_text, given == 1 && !kwonly_given ? " was" : " were", " given"}));
}

// ---- call binding, in the order CPython checks ----------------------------------

// The parameter a keyword names (npos when none), compared as CPython does: by
// identity first (names are interned), then by equality.
size_t keyword_parameter(const FunctionObject* f, PyObject* key) {
    const FunctionImpl& impl = *f->impl;
    auto takes_keyword = [&](size_t j) {
        return impl.kinds[j] == Kind::positional_or_keyword || impl.kinds[j] == Kind::keyword_only;
    };
    // The identity pass is cheap and, with interned parameter names, finds most keywords; only
    // *args and **kwargs slots are skipped, so a keyword spelled like them goes to **kwargs or
    // fails.
    for (size_t j = 0; j < impl.kinds.size(); ++j)
        if (takes_keyword(j) && PyTuple_GET_ITEM(f->param_names, j) == key) return j;
    for (size_t j = 0; j < impl.kinds.size(); ++j) {
        if (!takes_keyword(j)) continue;
        // Equality may call a str subclass's __eq__, which can raise; that error propagates.
        int equal = PyObject_RichCompareBool(key, PyTuple_GET_ITEM(f->param_names, j), Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (equal) return j;
    }
    return std::string::npos;
}

// Empty when there are no keyword-only defaults or this parameter has none.
object keyword_default(const FunctionObject* f, size_t j) {
    if (!f->kwdefaults) return {};
    PyObject* value = PyDict_GetItemWithError(f->kwdefaults, PyTuple_GET_ITEM(f->param_names, j));
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return borrow(value);
}

// Room for the bound values of one call: inline for the usual handful of
// parameters, so that a call allocates nothing; a longer list lives on the heap. An
// empty Value (no object) marks a parameter not bound yet.
class BoundValues {
public:
    // More than inline_count parameters use the heap vector; the inline array is still built but
    // unused.
    explicit BoundValues(size_t count) : count_(count) {
        if (count > inline_count) heap_.resize(count, Value(object()));
    }
    // Exactly count_ slots, whichever storage holds them.
    std::span<Value> values() {
        return count_ <= inline_count ? std::span<Value>(inline_.data(), count_) : std::span<Value>(heap_);
    }

private:
    static constexpr size_t inline_count = 8;
    template <size_t... I>
    static std::array<Value, inline_count> unbound(std::index_sequence<I...>) {
        // The pack expansion builds each of the inline_count elements from an empty object, so all
        // start unbound.
        return {((void)I, Value(object()))...};
    }

    size_t count_;
    std::array<Value, inline_count> inline_ = unbound(std::make_index_sequence<inline_count>());
    std::vector<Value> heap_;
};

void bind_keyword(const FunctionObject* f, std::span<Value> values, PyObject* key, PyObject* value) {
    const FunctionImpl& impl = *f->impl;
    // Checked before lookup, so a non-str key never reaches the comparison.
    if (!PyUnicode_Check(key)) type_error(cat({f->qualname, "() keywords must be strings"}));
    size_t j = keyword_parameter(f, key);
    if (j == std::string::npos) {
        // A name matching no keyword-capable parameter goes into the **kwargs dict, which
        // bind_arguments created before any keyword is bound.
        if (!impl.var_keyword) type_error(cat({f->qualname, "() got an unexpected keyword argument ", quoted(key)}));
        if (PyDict_SetItem(values[*impl.var_keyword].ptr(), key, value) < 0) throw py::error_already_set();
        return;
    }
    // A slot already filled, positionally or by an earlier keyword, means the same argument was
    // passed twice.
    if (values[j].ptr()) type_error(cat({f->qualname, "() got multiple values for argument ", quoted(key)}));
    values[j] = borrow(value);
}

// Fills `values` (all unbound) from the vectorcall arguments, in the order of
// CPython's checks. `**kwargs` gets a dict only when the function declares one.
void bind_arguments(const FunctionObject* f, std::span<Value> values, PyObject* const* args, size_t nargs,
                    PyObject* kwnames) {
    const FunctionImpl& impl = *f->impl;
    // Positional arguments past positional_count go into *args, or trigger the too-many error
    // below.
    size_t n = std::min(nargs, impl.positional_count);
    for (size_t i = 0; i < n; ++i) values[i] = borrow(args[i]);
    if (impl.var_positional) {
        py::tuple rest(nargs - n);
        // PyTuple_SET_ITEM steals a reference, so each argument gets a new one.
        for (size_t i = n; i < nargs; ++i) PyTuple_SET_ITEM(rest.ptr(), i - n, Py_NewRef(args[i]));
        values[*impl.var_positional] = std::move(rest);
    }
    if (impl.var_keyword) values[*impl.var_keyword] = py::dict();

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Vectorcall puts keyword values right after the positional ones: the value for kwnames[k] is
    // args[nargs + k].
    for (Py_ssize_t k = 0; k < nkw; ++k) bind_keyword(f, values, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]);

    // Checked after the keywords, so keyword errors come first and the message can count
    // keyword-only arguments that were given.
    if (nargs > impl.positional_count && !impl.var_positional) {
        size_t kwonly_given = 0;
        for (size_t j = 0; j < impl.kinds.size(); ++j)
            if (impl.kinds[j] == Kind::keyword_only && values[j].ptr()) ++kwonly_given;
        too_many_positional(f, nargs, kwonly_given);
    }

    std::vector<py::str> missing;  // filled only on the way to a TypeError
    // Positional parameters without a default that are still unbound are all reported at once.
    for (size_t j = 0; j < first_default(f); ++j)
        if (!values[j].ptr()) missing.push_back(borrow(PyTuple_GET_ITEM(f->param_names, j)));
    if (!missing.empty()) missing_arguments(f, "positional", missing);
    for (size_t j = first_default(f); j < impl.positional_count; ++j)
        if (!values[j].ptr()) values[j] = positional_default(f, j);
    // missing is empty here, since a non-empty list raised above.
    for (size_t j = 0; j < impl.kinds.size(); ++j) {
        if (impl.kinds[j] != Kind::keyword_only || values[j].ptr()) continue;
        values[j] = keyword_default(f, j);
        if (!values[j].ptr()) missing.push_back(borrow(PyTuple_GET_ITEM(f->param_names, j)));
    }
    if (!missing.empty()) missing_arguments(f, "keyword-only", missing);
}

// The module of functions made without one: globals are looked up in an empty namespace.
const Module& no_module() {
    // A nameless module gives such functions an empty namespace.
    static const Module* module = new Module(import("types").attr("ModuleType")(""));  // lives as long as the process
    return *module;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        FunctionObject* f = as_function(self);
        // One slot per declared parameter, all unbound before binding.
        BoundValues bound(f->impl->kinds.size());
        bind_arguments(f, bound.values(), args, PyVectorcall_NARGS(nargsf), kwnames);
        // The call holds its own reference to the module: the body may clear the function.
        std::optional<Module> defining_module;
        if (f->defining_module) defining_module.emplace(borrow(f->defining_module));
        Call call(defining_module ? *defining_module : no_module(), self, bound.values());
        object result = f->impl->body(call);
        // A body returning an empty object is treated as returning None.
        return result ? result.release().ptr() : Py_NewRef(Py_None);
    });
}

// ---- introspection ------------------------------------------------------------

object annotation_of(const FunctionObject* f, PyObject* key, py::handle empty) {
    // Returns the given empty marker when the annotations were deleted or hold no entry for key.
    if (!f->annotations) return borrow(empty.ptr());
    PyObject* value = PyDict_GetItemWithError(f->annotations, key);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return borrow(value ? value : empty.ptr());
}

// One inspect.Parameter per parameter with its kind, default and annotation; absent ones become
// Parameter.empty, and the return annotation comes from the "return" key.
object build_signature(const FunctionObject* f) {
    const FunctionImpl& impl = *f->impl;
    object inspect = import("inspect");
    object Parameter = inspect.attr("Parameter");
    object empty = Parameter.attr("empty");
    py::list parameters;
    for (size_t j = 0; j < impl.kinds.size(); ++j) {
        Kind kind = impl.kinds[j];
        const char* kind_name = kind == Kind::positional_or_keyword ? "POSITIONAL_OR_KEYWORD"
                                : kind == Kind::var_positional      ? "VAR_POSITIONAL"
                                : kind == Kind::keyword_only        ? "KEYWORD_ONLY"
                                                                    : "VAR_KEYWORD";
        PyObject* name = PyTuple_GET_ITEM(f->param_names, j);
        object default_value = kind == Kind::keyword_only ? keyword_default(f, j) : positional_default(f, j);
        if (!default_value) default_value = empty;
        parameters.append(Parameter(borrow(name), Parameter.attr(kind_name), py::arg("default") = default_value,
                                    py::arg("annotation") = annotation_of(f, name, empty)));
    }
    object returns = annotation_of(f, py::str("return").ptr(), empty);
    return inspect.attr("Signature")(parameters, py::arg("return_annotation") = returns);
}

PyObject* get_signature(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        FunctionObject* f = as_function(self);
        // Built once and cached; set_signature or a change of annotations replaces or drops the
        // cache.
        if (!f->signature) f->signature = build_signature(f).release().ptr();
        return Py_NewRef(f->signature);
    });
}

int set_signature(PyObject* self, PyObject* value, void*) {
    // Deleting sets NULL, so the next read rebuilds the signature.
    Py_XSETREF(as_function(self)->signature, Py_XNewRef(value));
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    // After deletion a read creates a fresh empty dict, as a Python function does.
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    // Assigning None and deleting both clear the annotations.
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    FunctionObject* f = as_function(self);
    Py_XSETREF(f->annotations, Py_XNewRef(value));
    Py_CLEAR(f->signature);  // the signature shows the annotations
    return 0;
}

template <PyObject* FunctionObject::*Slot>
PyObject* get_text(PyObject* self, void*) {
    // Never NULL: set_text refuses deletion and function_clear resets to "".
    return Py_NewRef(as_function(self)->*Slot);
}

template <PyObject* FunctionObject::*Slot>
int set_text(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ and __qualname__ must be set to a string object");
        return -1;
    }
    Py_SETREF(as_function(self)->*Slot, Py_NewRef(value));
    return 0;
}

template <PyObject* FunctionObject::*Slot>
PyObject* get_or_none(PyObject* self, void*) {
    // NULL reads back as None; these attributes have no setter here.
    PyObject* value = as_function(self)->*Slot;
    return Py_NewRef(value ? value : Py_None);
}

// ---- pickling -------------------------------------------------------------------

// An object that unpickles as `callable(*args)`; only its __reduce__ is ever used.
object reduces_to(object callable, py::tuple args);

// The function as pickle must find it. Where its qualified name leads to the
// function itself, pickle saves the name. Where it leads to an object wrapping it (a
// classmethod bound to its class, a property, a cached method), the function is the
// wrapper's attribute: `operator.attrgetter("name.__func__")(Class)` rebuilds it,
// without pickling a bound method that would pickle the function again.
object reduce_by_reference(PyObject* self) {
    // Example: module m, qualname "A.f": import m, then getattr "A" gives owner A and getattr "f"
    // gives found, with last "f".
    FunctionObject* f = as_function(self);
    object qualname = borrow(f->qualname);
    object owner, found;
    object last;
    try {
        found = import("importlib").attr("import_module")(borrow(f->module));
        object parts = qualname.attr("split")(".");
        for (py::handle part : parts) {
            owner = found;
            last = borrow(part.ptr());
            found = owner.attr(last);
        }
    } catch (py::error_already_set&) {
        // Returning the name lets pickle itself report that it leads nowhere.
        return qualname;  // pickle reports that the name does not lead anywhere
    }
    if (found.ptr() == self) return qualname;
    for (const char* attribute : {"__func__", "fget", "fset", "fdel", "__wrapped__"}) {
        object inner = py::getattr(found, attribute, py::none());
        if (inner.ptr() != self) continue;
        // A module object cannot be pickled, so a top-level owner is stored as a call to
        // import_module instead.
        if (PyModule_Check(owner.ptr()))
            owner = reduces_to(import("importlib").attr("import_module"), py::make_tuple(borrow(f->module)));
        object getter = import("operator").attr("attrgetter")(cat({last, ".", attribute}));
        // Unpickles as attrgetter("f.__func__")(A) for the example above.
        return py::make_tuple(getter, py::make_tuple(owner));
    }
    return qualname;
}

PyObject* function_reduce(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        FunctionObject* f = as_function(self);
        // Closures and reduce-only objects return their stored reduce value.
        if (f->reduce_value) return Py_NewRef(f->reduce_value);
        return reduce_by_reference(self).release().ptr();
    });
}

// ---- object protocol ------------------------------------------------------------

PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    // Read from the class, the function itself; read from an instance, a bound method.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    // %U needs a str; name setters accept only str and clearing resets to "".
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// "", made when the type is readied, so that clearing a function cannot fail.
PyObject* empty_name = nullptr;

PyObject* empty_text() { return Py_NewRef(empty_name); }

// param_names is not visited: it holds only str objects, which lead back to nothing.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->defining_module);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    Py_VISIT(f->captures);
    Py_VISIT(f->reduce_value);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->dict);
    // Reset to "" rather than NULL, so getters and repr keep working after a clear; empty_text
    // cannot fail.
    Py_SETREF(f->name, empty_text());
    Py_SETREF(f->qualname, empty_text());
    Py_CLEAR(f->defining_module);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->captures);
    Py_CLEAR(f->reduce_value);
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    // Untracked first so a collection cannot see a half-torn object.
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->param_names);
    // impl is plain C++ memory, freed here and nowhere else.
    delete f->impl;
    f->impl = nullptr;
    PyObject_GC_Del(self);
}

// __module__ and __doc__ may be deleted (None is read back), as on a Python function.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __defaults__ and __kwdefaults__ have no setter, so they are read-only.
PyGetSetDef function_getset[] = {
    {"__name__", get_text<&FunctionObject::name>, set_text<&FunctionObject::name>, nullptr, nullptr},
    {"__qualname__", get_text<&FunctionObject::qualname>, set_text<&FunctionObject::qualname>, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__defaults__", get_or_none<&FunctionObject::defaults>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_or_none<&FunctionObject::kwdefaults>, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

std::map<std::string, ClosureFactory>& closure_factories() {
    // Maps a closure key to its factory; registering an existing key replaces the factory.
    static auto* factories = new std::map<std::string, ClosureFactory>();  // lives as long as the process
    return *factories;
}

// ---- making a function ----------------------------------------------------------

// A fault in a definition, found when the function is made rather than when it is
// first called.
[[noreturn]] void definition_error(const FunctionDef& def, const std::string& fault) {
    // Example text: "native function m.f: no body".
    std::string where = def.module.empty() ? "" : def.module + ".";
    raise(PyExc_SystemError,
          cat({"native function ", where, def.qualname.empty() ? def.name : def.qualname, ": ", fault}));
}

bool is_identifier(const std::string& name) {
    object text = rt::text(name);
    // Uses Python's own identifier rules on the decoded name.
    return PyUnicode_IsIdentifier(text.ptr()) == 1;
}

// Names, kinds and their order checked as a `def` statement would check them.
std::unique_ptr<FunctionImpl> make_impl(FunctionDef& def) {
    // Example: (a, *args, b, **kw) passes; a positional parameter after *args or after a
    // keyword-only one fails because positional_count no longer equals its index, and anything
    // after **kw fails.
    auto impl = std::make_unique<FunctionImpl>();
    bool seen_default = false;
    for (size_t i = 0; i < def.params.size(); ++i) {
        const Param& p = def.params[i];
        if (!is_identifier(p.name)) definition_error(def, "parameter name '" + p.name + "' is not an identifier");
        for (size_t j = 0; j < i; ++j)
            if (def.params[j].name == p.name) definition_error(def, "duplicate parameter '" + p.name + "'");
        if (std::optional<size_t> var_keyword = impl->var_keyword)
            definition_error(def, "parameter '" + p.name + "' follows **" + def.params[*var_keyword].name);
        switch (p.kind) {
        case Kind::positional_or_keyword:
            if (impl->positional_count != i || impl->var_positional)
                definition_error(def, "positional parameter '" + p.name + "' follows * or a keyword-only parameter");
            // Only positional parameters are held to default order; keyword-only ones may mix
            // freely.
            if (seen_default && !p.default_value)
                definition_error(def, "parameter '" + p.name + "' without a default follows a parameter with one");
            seen_default = seen_default || p.default_value;
            impl->positional_count = i + 1;
            break;
        case Kind::var_positional:
            if (impl->var_positional || impl->positional_count != i)
                definition_error(def, "*" + p.name + " follows * or a keyword-only parameter");
            impl->var_positional = i;
            break;
        case Kind::keyword_only:
            break;
        case Kind::var_keyword:
            impl->var_keyword = i;
            break;
        }
        impl->names.push_back(p.name);
        impl->kinds.push_back(p.kind);
    }
    if (!def.body) definition_error(def, "no body");
    impl->body = std::move(def.body);
    return impl;
}

// Interned so that keyword names, which CPython usually interns, match by identity in
// keyword_parameter.
py::tuple interned_names(const std::vector<std::string>& names) {
    py::tuple out(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        PyObject* name = text(names[i]).release().ptr();
        PyUnicode_InternInPlace(&name);
        PyTuple_SET_ITEM(out.ptr(), i, name);
    }
    return out;
}

// Every Python object the function will own is made here, before the function
// exists, so that nothing can fail once it does.
struct FunctionParts {
    std::unique_ptr<FunctionImpl> impl;
    object name, qualname, param_names, defining_module, module, doc, globals, defaults, kwdefaults, annotations,
        captures, reduce_value;
};

FunctionParts make_parts(FunctionDef def, object reduce_value, const Module* module) {
    FunctionParts parts;
    if (def.captures && !PyTuple_Check(def.captures.ptr())) definition_error(def, "captures must be a tuple");
    py::list positional_defaults;
    py::dict kwdefaults, annotations;
    // Positional defaults are collected in parameter order, which make_impl's checks keep aligned
    // with the trailing positional parameters.
    for (const Param& p : def.params) {
        if (p.annotation) annotations[text(p.name)] = p.annotation;
        if (!p.default_value) continue;
        if (p.kind == Kind::positional_or_keyword) positional_defaults.append(p.default_value);
        if (p.kind == Kind::keyword_only) kwdefaults[text(p.name)] = p.default_value;
    }
    if (def.returns) annotations["return"] = def.returns;
    // A definition error raises here, before any FunctionObject exists; the parts already made are
    // released by their destructors.
    parts.impl = make_impl(def);
    if (module) parts.defining_module = module->object_();
    parts.name = text(def.name);
    parts.qualname = text(def.qualname.empty() ? def.name : def.qualname);
    parts.param_names = interned_names(parts.impl->names);
    parts.module = text(def.module);
    parts.doc = def.doc ? object(text(*def.doc)) : object(py::none());
    parts.globals = def.globals ? def.globals : object(py::dict());
    // Left empty (NULL on the function) when there are none, so __defaults__ reads None.
    if (!positional_defaults.empty()) parts.defaults = to_tuple(positional_defaults);
    if (!kwdefaults.empty()) parts.kwdefaults = kwdefaults;
    parts.annotations = annotations;
    parts.captures = def.captures;
    parts.reduce_value = reduce_value;
    return parts;
}

object new_function(FunctionDef def, object reduce_value, const Module* module = nullptr) {
    FunctionParts parts = make_parts(std::move(def), std::move(reduce_value), module);
    // If allocation fails, parts still owns every object and releases them.
    FunctionObject* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (f == nullptr) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    // Each release hands the reference to the function; an empty part becomes NULL.
    f->name = parts.name.release().ptr();
    f->qualname = parts.qualname.release().ptr();
    f->param_names = parts.param_names.release().ptr();
    f->defining_module = parts.defining_module.release().ptr();
    f->module = parts.module.release().ptr();
    f->doc = parts.doc.release().ptr();
    f->globals = parts.globals.release().ptr();
    f->defaults = parts.defaults.release().ptr();
    f->kwdefaults = parts.kwdefaults.release().ptr();
    f->annotations = parts.annotations.release().ptr();
    f->signature = nullptr;
    f->captures = parts.captures.release().ptr();
    f->reduce_value = parts.reduce_value.release().ptr();
    f->impl = parts.impl.release();
    // Tracked only once every field is set, so traverse never sees garbage.
    PyObject_GC_Track(f);
    return py::reinterpret_steal<object>(reinterpret_cast<PyObject*>(f));
}

object reduces_to(object callable, py::tuple args) {
    // Its reduce value is (callable, args), so unpickling calls callable(*args); the body is never
    // meant to run.
    return new_function({.name = "<reduce>", .body = [](const Call&) { return py::none(); }},
                        py::make_tuple(callable, args));
}

[[noreturn]] void body_fault(const Call& call, const Piece& fault) {
    const FunctionObject* f = as_function(call.function().ptr());
    // The module is NULL after a clear, hence "?". Example: "native function m.A.f() reads
    // parameter 'x', which it does not declare".
    raise(PyExc_SystemError, cat({"native function ", f->module ? borrow(f->module) : object(py::str("?")), ".",
                                  f->qualname, "() ", fault.text}));
}

}  // namespace

const Value& Call::operator[](std::string_view name) const {
    const FunctionImpl& impl = *as_function(function_.ptr())->impl;
    // Linear search by name; an undeclared name is a SystemError, not a KeyError.
    for (size_t i = 0; i < impl.names.size(); ++i)
        if (impl.names[i] == name) return values_[i];
    body_fault(*this, cat({"reads parameter '", name, "', which it does not declare"}));
}

const Value& Call::operator[](size_t index) const {
    if (index >= values_.size())
        body_fault(*this, cat({"reads parameter ", std::to_string(index), " of ", std::to_string(values_.size())}));
    return values_[index];
}

Value Call::captured(size_t index) const {
    PyObject* captures = as_function(function_.ptr())->captures;
    // A function without captures has a count of 0, so any index faults.
    size_t count = captures ? static_cast<size_t>(PyTuple_GET_SIZE(captures)) : 0;
    if (index >= count)
        body_fault(*this, cat({"reads captured value ", std::to_string(index), " of ", std::to_string(count)}));
    return borrow(PyTuple_GET_ITEM(captures, index));
}

void register_closure_factory(const std::string& key, ClosureFactory factory) {
    closure_factories()[key] = std::move(factory);
}

object rebuild_closure(const std::string& key, const py::tuple& captures) {
    auto found = closure_factories().find(key);
    // An unknown key raises ValueError.
    if (found == closure_factories().end()) raise(value_error(), cat({"no closure factory registered under ", key}));
    return found->second(captures);
}

// No defining module: the body sees no_module, and __module__ comes from def.module.
object make_function(FunctionDef def) { return new_function(std::move(def), {}); }

object make_function(FunctionDef def, const Module& module) {
    def.module = module.name();
    def.globals = module.globals();
    return new_function(std::move(def), {}, &module);
}

namespace {

// Unpickling runs import_module(module), then attrgetter("__loader__.rebuild_closure") on it, then
// calls that with (closure_key, captures); captures must themselves pickle.
object closure(FunctionDef def, const std::string& closure_key, py::tuple captures, const Module* of_module) {
    // Unpickles as import_module(module).__loader__.rebuild_closure(key, captures); the
    // receiving process imports the package and so registers the same factories.
    object module = reduces_to(import("importlib").attr("import_module"), py::make_tuple(text(def.module)));
    object rebuild =
        reduces_to(import("operator").attr("attrgetter")("__loader__.rebuild_closure"), py::make_tuple(module));
    object reduce_value = py::make_tuple(rebuild, py::make_tuple(text(closure_key), captures));
    def.captures = captures;
    return new_function(std::move(def), reduce_value, of_module);
}

}  // namespace

object make_closure(FunctionDef def, const std::string& closure_key, py::tuple captures) {
    return closure(std::move(def), closure_key, std::move(captures), nullptr);
}

object make_closure(FunctionDef def, const std::string& closure_key, py::tuple captures, const Module& module) {
    def.module = module.name();
    def.globals = module.globals();
    return closure(std::move(def), closure_key, std::move(captures), &module);
}

// Exact type check, so subclasses do not count.
bool is_function(py::handle obj) { return Py_TYPE(obj.ptr()) == &FunctionType; }

void init_function_type(const std::string& package) {
    // Runs once; later calls return at once. empty_name must exist before any function can be
    // cleared.
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return;
    empty_name = text("").release().ptr();
    // `package.function`, as the type reports itself; it lives as long as the type.
    FunctionType.tp_name = (new std::string(package + ".function"))->c_str();
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    // The method-descriptor flag lets CPython call the function with self as its first argument
    // without making a bound method.
    FunctionType.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_doc = "A function implemented in C++ that behaves like a Python function.";
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    // Routes ordinary calls through the vectorcall slot.
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = function_get;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_members = function_members;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_methods = function_methods;
    if (PyType_Ready(&FunctionType) < 0) throw py::error_already_set();
}

}  // namespace rt
