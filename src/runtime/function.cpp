#include "runtime/function.h"

#include <structmember.h>

#include <map>
#include <stdexcept>

namespace rt {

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

const object& Args::operator[](std::string_view name) const {
    for (size_t i = 0; i < params_.size(); ++i)
        if (params_[i].name == name) return values_[i];
    throw std::logic_error("no parameter named " + std::string(name));
}

namespace {

struct FunctionImpl {
    std::vector<Param> params;
    Body body;
    object returns;
    size_t positional_count = 0;   // parameters that take positional arguments
    size_t default_count = 0;      // trailing positional parameters with a default
    std::optional<size_t> var_positional, var_keyword;
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* annotations;     // built on first access
    PyObject* signature;       // built on first access
    PyObject* reduce_value;    // NULL: pickle by reference
    FunctionImpl* impl;
};

PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// ---- CPython's own argument error texts ----------------------------------------

std::string quoted_list(const std::vector<std::string>& names) {
    auto quote = [](const std::string& n) { return "'" + n + "'"; };
    if (names.size() == 1) return quote(names[0]);
    if (names.size() == 2) return quote(names[0]) + " and " + quote(names[1]);
    std::string out;
    for (size_t i = 0; i + 1 < names.size(); ++i) out += quote(names[i]) + ", ";
    return out + "and " + quote(names.back());
}

[[noreturn]] void type_error_text(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw py::error_already_set();
}

[[noreturn]] void missing_arguments(const std::string& qualname, const char* kind,
                                    const std::vector<std::string>& names) {
    type_error_text(qualname + "() missing " + std::to_string(names.size()) + " required " + kind +
                    " argument" + (names.size() == 1 ? "" : "s") + ": " + quoted_list(names));
}

[[noreturn]] void too_many_positional(const std::string& qualname, const FunctionImpl& impl,
                                      size_t given, size_t kwonly_given) {
    size_t count = impl.positional_count;
    std::string sig = impl.default_count
        ? "from " + std::to_string(count - impl.default_count) + " to " + std::to_string(count)
        : std::to_string(count);
    std::string kwonly_sig;
    if (kwonly_given)
        kwonly_sig = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                     std::to_string(kwonly_given) + " keyword-only argument" +
                     (kwonly_given != 1 ? "s" : "") + ")";
    type_error_text(qualname + "() takes " + sig + " positional argument" + (count != 1 ? "s" : "") +
                    " but " + std::to_string(given) + kwonly_sig + " " +
                    (given == 1 && !kwonly_given ? "was" : "were") + " given");
}

// ---- call binding, in the order CPython checks ----------------------------------

std::vector<object> bind(const FunctionObject* f, PyObject* const* args, size_t nargs, PyObject* kwnames) {
    const FunctionImpl& impl = *f->impl;
    // Read only on the error paths: the text costs more than binding itself.
    auto qualname = [f] { return py::str(f->qualname).cast<std::string>(); };
    std::vector<object> values(impl.params.size());

    size_t n = std::min(nargs, impl.positional_count);
    for (size_t i = 0; i < n; ++i) values[i] = py::reinterpret_borrow<object>(args[i]);
    if (impl.var_positional) {
        py::tuple rest(nargs - n);
        for (size_t i = n; i < nargs; ++i) rest[i - n] = py::reinterpret_borrow<object>(args[i]);
        values[*impl.var_positional] = std::move(rest);
    }
    py::dict extra;
    if (impl.var_keyword) values[*impl.var_keyword] = extra;

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) type_error_text(qualname() + "() keywords must be strings");
        std::string key_text = py::reinterpret_borrow<py::str>(key).cast<std::string>();
        object value = py::reinterpret_borrow<object>(args[nargs + k]);
        size_t j = 0;
        for (; j < impl.params.size(); ++j) {
            const Param& p = impl.params[j];
            if ((p.kind == Kind::positional_or_keyword || p.kind == Kind::keyword_only) && p.name == key_text)
                break;
        }
        if (j == impl.params.size()) {
            if (!impl.var_keyword)
                type_error_text(qualname() + "() got an unexpected keyword argument '" + key_text + "'");
            extra[key] = value;
            continue;
        }
        if (values[j]) type_error_text(qualname() + "() got multiple values for argument '" + key_text + "'");
        values[j] = value;
    }

    if (nargs > impl.positional_count && !impl.var_positional) {
        size_t kwonly_given = 0;
        for (size_t j = 0; j < impl.params.size(); ++j)
            if (impl.params[j].kind == Kind::keyword_only && values[j]) ++kwonly_given;
        too_many_positional(qualname(), impl, nargs, kwonly_given);
    }

    std::vector<std::string> missing;
    for (size_t j = 0; j < impl.positional_count; ++j)
        if (!values[j] && !impl.params[j].default_value) missing.push_back(impl.params[j].name);
    if (!missing.empty()) missing_arguments(qualname(), "positional", missing);
    for (size_t j = 0; j < impl.params.size(); ++j)
        if (impl.params[j].kind == Kind::keyword_only && !values[j] && !impl.params[j].default_value)
            missing.push_back(impl.params[j].name);
    if (!missing.empty()) missing_arguments(qualname(), "keyword-only", missing);

    for (size_t j = 0; j < impl.params.size(); ++j)
        if (!values[j]) values[j] = impl.params[j].default_value;
    return values;
}

// C++ exceptions stop here: Python errors travel on, anything else becomes one.
template <class F>
PyObject* guarded(F&& f) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in emberkit");
    }
    return nullptr;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        FunctionObject* f = as_function(self);
        Args bound(f->impl->params, bind(f, args, PyVectorcall_NARGS(nargsf), kwnames));
        object result = f->impl->body(bound);
        return result ? result.release().ptr() : py::none().release().ptr();
    });
}

// ---- introspection ------------------------------------------------------------

object inspect_module() { return py::module_::import("inspect"); }

object build_signature(const FunctionImpl& impl) {
    object inspect = inspect_module();
    object Parameter = inspect.attr("Parameter");
    object empty = Parameter.attr("empty");
    py::list parameters;
    for (const Param& p : impl.params) {
        const char* kind = p.kind == Kind::positional_or_keyword ? "POSITIONAL_OR_KEYWORD"
                           : p.kind == Kind::var_positional     ? "VAR_POSITIONAL"
                           : p.kind == Kind::keyword_only       ? "KEYWORD_ONLY"
                                                                : "VAR_KEYWORD";
        parameters.append(Parameter(p.name, Parameter.attr(kind),
                                    py::arg("default") = p.default_value ? p.default_value : empty,
                                    py::arg("annotation") = p.annotation ? p.annotation : empty));
    }
    return inspect.attr("Signature")(parameters,
                                     py::arg("return_annotation") = impl.returns ? impl.returns : empty);
}

object build_annotations(const FunctionImpl& impl) {
    py::dict annotations;
    for (const Param& p : impl.params)
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
    if (impl.returns) annotations["return"] = impl.returns;
    return annotations;
}

template <object (*Build)(const FunctionImpl&), PyObject* FunctionObject::*Slot>
PyObject* get_lazy(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        FunctionObject* f = as_function(self);
        if (!(f->*Slot)) f->*Slot = Build(*f->impl).release().ptr();
        return Py_NewRef(f->*Slot);
    });
}

template <PyObject* FunctionObject::*Slot>
int set_replaced(PyObject* self, PyObject* value, void*) {
    FunctionObject* f = as_function(self);
    Py_XSETREF(f->*Slot, Py_XNewRef(value));
    return 0;
}

template <PyObject* FunctionObject::*Slot>
PyObject* get_text(PyObject* self, void*) {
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

PyObject* get_defaults(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const FunctionImpl& impl = *as_function(self)->impl;
        if (impl.default_count == 0) return Py_NewRef(Py_None);
        py::tuple defaults(impl.default_count);
        for (size_t i = 0; i < impl.default_count; ++i)
            defaults[i] = impl.params[impl.positional_count - impl.default_count + i].default_value;
        return defaults.release().ptr();
    });
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        py::dict kwdefaults;
        for (const Param& p : as_function(self)->impl->params)
            if (p.kind == Kind::keyword_only && p.default_value) kwdefaults[py::str(p.name)] = p.default_value;
        if (kwdefaults.empty()) return Py_NewRef(Py_None);
        return kwdefaults.release().ptr();
    });
}

// ---- object protocol ------------------------------------------------------------

PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* function_reduce(PyObject* self, PyObject*) {
    FunctionObject* f = as_function(self);
    return Py_NewRef(f->reduce_value ? f->reduce_value : f->qualname);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    Py_VISIT(f->reduce_value);
    if (f->impl) {
        for (const Param& p : f->impl->params) {
            Py_VISIT(p.annotation.ptr());
            Py_VISIT(p.default_value.ptr());
        }
        Py_VISIT(f->impl->returns.ptr());
    }
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->reduce_value);
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    delete f->impl;
    f->impl = nullptr;
    PyObject_GC_Del(self);
}

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_text<&FunctionObject::name>, set_text<&FunctionObject::name>, nullptr, nullptr},
    {"__qualname__", get_text<&FunctionObject::qualname>, set_text<&FunctionObject::qualname>, nullptr, nullptr},
    {"__annotations__", get_lazy<build_annotations, &FunctionObject::annotations>,
     set_replaced<&FunctionObject::annotations>, nullptr, nullptr},
    {"__signature__", get_lazy<build_signature, &FunctionObject::signature>,
     set_replaced<&FunctionObject::signature>, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

std::map<std::string, ClosureFactory>& closure_factories() {
    static auto* factories = new std::map<std::string, ClosureFactory>();  // lives as long as the process
    return *factories;
}

FunctionImpl* make_impl(FunctionDef& def) {
    auto* impl = new FunctionImpl{std::move(def.params), std::move(def.body), std::move(def.returns)};
    for (size_t i = 0; i < impl->params.size(); ++i) {
        const Param& p = impl->params[i];
        if (p.kind == Kind::positional_or_keyword) {
            impl->positional_count = i + 1;
            impl->default_count = p.default_value ? impl->default_count + 1 : 0;
        } else if (p.kind == Kind::var_positional) {
            impl->var_positional = i;
        } else if (p.kind == Kind::var_keyword) {
            impl->var_keyword = i;
        }
    }
    return impl;
}

object new_function(FunctionDef def, object reduce_value) {
    FunctionObject* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (f == nullptr) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->name = py::str(def.name).release().ptr();
    f->qualname = py::str(def.qualname.empty() ? def.name : def.qualname).release().ptr();
    f->module = py::str(def.module).release().ptr();
    f->doc = def.doc ? py::str(*def.doc).release().ptr() : Py_NewRef(Py_None);
    f->globals = def.globals ? def.globals.release().ptr() : PyDict_New();
    f->annotations = nullptr;
    f->signature = nullptr;
    f->reduce_value = reduce_value ? reduce_value.release().ptr() : nullptr;
    f->impl = make_impl(def);
    PyObject_GC_Track(f);
    return py::reinterpret_steal<object>(reinterpret_cast<PyObject*>(f));
}

// An object that unpickles as `callable(*args)`; only its __reduce__ is ever used.
object reduces_to(object callable, py::tuple args) {
    return new_function({.name = "<reduce>", .body = [](const Args&) { return py::none(); }},
                        py::make_tuple(callable, args));
}

}  // namespace

void register_closure_factory(const std::string& key, ClosureFactory factory) {
    closure_factories()[key] = std::move(factory);
}

object rebuild_closure(const std::string& key, const py::tuple& captures) {
    auto found = closure_factories().find(key);
    if (found == closure_factories().end()) raise(value_error(), "unknown emberkit closure: " + key);
    return found->second(captures);
}

object make_function(FunctionDef def) { return new_function(std::move(def), {}); }

object make_closure(FunctionDef def, const std::string& closure_key, py::tuple captures) {
    // Unpickles as import_module(module).__loader__.rebuild_closure(key, captures); the
    // receiving process imports the package and so registers the same factories.
    object module = reduces_to(import("importlib").attr("import_module"), py::make_tuple(def.module));
    object rebuild = reduces_to(import("operator").attr("attrgetter")("__loader__.rebuild_closure"),
                                py::make_tuple(module));
    object reduce_value = py::make_tuple(rebuild, py::make_tuple(closure_key, captures));
    return new_function(std::move(def), reduce_value);
}

bool is_function(py::handle obj) { return Py_TYPE(obj.ptr()) == &FunctionType; }

void init_function_type() {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return;
    FunctionType.tp_name = "emberkit.function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_doc = "A function implemented in C++ that behaves like a Python function.";
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = function_get;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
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
