#include "runtime/classes.h"

#include "runtime/modules.h"

namespace rt {

namespace {

object apply_decorators(object target, const std::vector<object>& decorators) {
    for (auto it = decorators.rbegin(); it != decorators.rend(); ++it) target = (*it)(target);
    return target;
}

}  // namespace

ClassBuilder::ClassBuilder(Module& module, std::string name, py::tuple bases, std::optional<std::string> doc,
                           py::dict kwds)
    : module_(module), name_(std::move(name)), bases_(std::move(bases)), doc_(std::move(doc)), kwds_(std::move(kwds)) {}

object ClassBuilder::function(FunctionDef def) {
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
    if (setter) prop = prop.attr("setter")(function(std::move(*setter)));
    return attr(name, prop);
}

ClassBuilder& ClassBuilder::classmethod(FunctionDef def, std::vector<object> decorators) {
    decorators.insert(decorators.begin(), builtin("classmethod"));
    return method(std::move(def), std::move(decorators));
}

ClassBuilder& ClassBuilder::staticmethod(FunctionDef def) { return method(std::move(def), {builtin("staticmethod")}); }

object ClassBuilder::build() {
    auto members = members_;
    std::string module_name = module_.name();
    std::string qualname = name_;
    auto doc = doc_;
    object fill = make_function({
        .name = "exec_body",
        .params = {param("ns")},
        .body = [members, module_name, qualname, doc](const Args& a) -> object {
            object ns = a["ns"];
            ns["__module__"] = module_name;
            ns["__qualname__"] = qualname;
            if (doc) ns["__doc__"] = *doc;
            for (const auto& [name, value] : members) ns[py::str(name)] = value;
            return py::none();
        },
    });
    object cls = import("types").attr("new_class")(name_, bases_, kwds_, fill);
    module_.set(name_, cls);
    return cls;
}

object super(py::handle cls, py::handle self) {
    return py::reinterpret_borrow<object>(reinterpret_cast<PyObject*>(&PySuper_Type))(cls, self);
}

}  // namespace rt
