/*
 * Builds Python classes from C++ the way a class statement runs. Each builder call turns a
 * FunctionDef into a function in the owning module, names it "Class.name", applies its decorators
 * and appends the result to an ordered member list. build() hands those members, after __module__,
 * __qualname__ and the doc, to types.new_class through an exec_body function that fills the class
 * namespace, and then binds the class in the module.
 */
#include "runtime/classes.h"

#include "runtime/modules.h"

namespace rt {

namespace {

// Walks from the last decorator to the first, so the innermost applies first: for [a, b] the
// result is a(b(target)).
object apply_decorators(object target, const std::vector<object>& decorators) {
    for (auto it = decorators.rbegin(); it != decorators.rend(); ++it) target = (*it)(target);
    return target;
}

}  // namespace

ClassBuilder::ClassBuilder(Module& module, std::string name, py::tuple bases, std::optional<std::string> doc,
                           py::dict kwds)
    : module_(module), name_(std::move(name)), bases_(std::move(bases)), doc_(std::move(doc)), kwds_(std::move(kwds)) {}

object ClassBuilder::function(FunctionDef def) {
    // An empty qualname becomes the class-qualified one, e.g. class "A" and method "f" give "A.f".
    if (def.qualname.empty()) def.qualname = name_ + "." + def.name;
    return module_.function(std::move(def));
}

ClassBuilder& ClassBuilder::attr(const std::string& name, object value) {
    members_.emplace_back(name, std::move(value));
    return *this;
}

ClassBuilder& ClassBuilder::method(FunctionDef def, std::vector<object> decorators) {
    std::string name = def.name;
    return attr(name, apply_decorators(function(std::move(def)), decorators));
}

ClassBuilder& ClassBuilder::property(FunctionDef getter, std::optional<FunctionDef> setter) {
    std::string name = getter.name;
    object prop = builtin("property")(function(std::move(getter)));
    // property.setter returns a new property that holds both getter and setter, so prop is
    // replaced rather than changed.
    if (setter) prop = prop.attr("setter")(function(std::move(*setter)));
    return attr(name, prop);
}

ClassBuilder& ClassBuilder::classmethod(FunctionDef def, std::vector<object> decorators) {
    // Inserted at the front so that classmethod wraps every other decorator.
    decorators.insert(decorators.begin(), builtin("classmethod"));
    return method(std::move(def), std::move(decorators));
}

ClassBuilder& ClassBuilder::staticmethod(FunctionDef def) { return method(std::move(def), {builtin("staticmethod")}); }

object ClassBuilder::build() {
    // The class body's namespace, in source order, goes to exec_body as a captured
    // value, where the collector sees it.
    py::list members;
    members.append(py::make_tuple("__module__", text(module_.name())));
    members.append(py::make_tuple("__qualname__", text(name_)));
    if (doc_) members.append(py::make_tuple("__doc__", text(*doc_)));
    for (const auto& [name, value] : members_) members.append(py::make_tuple(text(name), value));
    // The member list reaches exec_body as a captured tuple of (name, value) pairs, set into the
    // namespace in order.
    object fill = make_function({
        .name = "exec_body",
        .params = {param("ns")},
        .body = [](const Call& c) -> object {
            Value members = c.captured(0);
            for (py::handle member : members) c["ns"].set_item(member[py::int_(0)], member[py::int_(1)]);
            return py::none();
        },
        .captures = py::make_tuple(to_tuple(members)),
    });
    object cls = import("types").attr("new_class")(text(name_), bases_, kwds_, fill);
    module_.set(name_, cls);
    return cls;
}

// Calls the built-in super type directly with both arguments.
object super(py::handle cls, py::handle self) {
    return py::reinterpret_borrow<object>(reinterpret_cast<PyObject*>(&PySuper_Type))(cls, self);
}

}  // namespace rt
