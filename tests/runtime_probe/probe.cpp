// A test-only extension built from the runtime alone: functions of many signature
// shapes, classes built with every kind of member, closures that travel to Spark
// workers, and faults of every kind, one module of the probe package per concern.
#include "probe.h"

#include <stdexcept>

namespace {

using namespace rt;

void package_body(Module& m) { m.import_from("", {"shapes"}, 1); }

void broken_body(Module& m) { m.import_from("no_such_module_anywhere", {"x"}); }

void throwing_body(Module&) { throw std::logic_error("body fault"); }

const std::vector<ModuleEntry>& tree() {
    static const auto* entries = new std::vector<ModuleEntry>{
        {"emberkit_probe", true, nullptr, package_body},
        {"emberkit_probe.shapes", false, "Signature shapes.", probe::shapes_body},
        {"emberkit_probe.classes", false, "Classes built with every kind of member.", probe::classes_body},
        {"emberkit_probe.closures", false, "Closures that pickle by their captured values.", probe::closures_body},
        {"emberkit_probe.calls", false, "Bodies reading the module, arguments and captures.", probe::calls_body},
        {"emberkit_probe.errors", false, "Messages, C++ exceptions and faults.", probe::errors_body},
        {"emberkit_probe.ownership", false, "Functions owning values the collector must see.", probe::ownership_body},
        {"emberkit_probe.values", false, "Python's operators on rt::Value.", probe::values_body},
        {"emberkit_probe.parallel", false, "Native work side by side.", probe::parallel_body},
        {"emberkit_probe.broken", false, nullptr, broken_body},
        {"emberkit_probe.throwing", false, nullptr, throwing_body},
    };
    return *entries;
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_emberkit_probe() { return rt::init_extension("emberkit_probe", tree()); }
