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
        {"emberkit.drift", false, "Drift of a whole dataset between two periods", emberkit::drift_body},
        {"emberkit.fairness", false, "Fairness metrics of every group at once", emberkit::fairness_body},
        {"emberkit.datasets", true, nullptr, emberkit::datasets_body},
        {"emberkit.datasets.base_spark_dataset", false, "Define Abstract Dataset class",
         emberkit::base_spark_dataset_body},
        {"emberkit.datasets.simple_spark_dataset", false, nullptr, emberkit::simple_spark_dataset_body},
        {"emberkit.datasets.bias_spark_dataset", false, nullptr, emberkit::bias_spark_dataset_body},
        {"emberkit.datasets.builders", true, nullptr, emberkit::builders_body},
        {"emberkit.datasets.builders.simple_dataset_builder", false, nullptr, emberkit::simple_dataset_builder_body},
        {"emberkit.datasets.builders.bias_dataset_builder", false, nullptr, emberkit::bias_dataset_builder_body},
    };
    return *tree;
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_emberkit() { return rt::init_extension("emberkit", module_tree()); }
