// The extension's entry point: `import emberkit` creates the package, which serves
// its whole module tree from this file.
#include "emberkit/bodies.h"

namespace {

// The module tree in one explicit table (the order of bodies follows the imports
// that each body makes, not this table).
const std::vector<rt::ModuleEntry>& module_tree() {
    static const auto* tree = new std::vector<rt::ModuleEntry>{
        {"emberkit", true, nullptr, emberkit::package_body},
        {"emberkit.calculation_handlers", false, nullptr, emberkit::calculation_handlers_body},
        {"emberkit.utils", false, nullptr, emberkit::utils_body},
        {"emberkit.model", false, nullptr, emberkit::model_body},
        {"emberkit.metrics", false, "\nMetric calculations for spark dataframes\n\n", emberkit::metrics_body},
        {"emberkit.datasets", true, nullptr, emberkit::datasets_body},
        {"emberkit.datasets.base_spark_dataset", false, "Define Abstract Dataset class",
         emberkit::base_spark_dataset_body},
        {"emberkit.datasets.simple_spark_dataset", false, nullptr, emberkit::simple_spark_dataset_body},
        {"emberkit.datasets.bias_spark_dataset", false, nullptr, emberkit::bias_spark_dataset_body},
        {"emberkit.datasets.builders", true, nullptr, emberkit::builders_body},
        {"emberkit.datasets.builders.simple_dataset_builder", false, nullptr,
         emberkit::simple_dataset_builder_body},
        {"emberkit.datasets.builders.bias_dataset_builder", false, nullptr,
         emberkit::bias_dataset_builder_body},
    };
    return *tree;
}

int exec_emberkit(PyObject* module) {
    try {
        rt::init_function_type();
        rt::install_module_tree(py::reinterpret_borrow<py::object>(module), module_tree());
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_emberkit)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "emberkit", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_emberkit() { return PyModuleDef_Init(&definition); }
