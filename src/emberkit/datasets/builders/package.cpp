/*
 * Collects the two Spark dataset builder classes into this package and lists them in __all__ for
 * star imports.
 */
#include "emberkit/bodies.h"

namespace emberkit {

void builders_body(rt::Module& m) {
    m.import_from("simple_dataset_builder", {"SimpleSparkDatasetBuilder"}, 1);
    m.import_from("bias_dataset_builder", {"BiasSparkDatasetBuilder"}, 1);
    m.set("__all__", py::list(py::make_tuple("SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder")));
}

}  // namespace emberkit
