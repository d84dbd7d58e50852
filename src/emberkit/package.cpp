#include "emberkit/bodies.h"

namespace emberkit {

void package_body(rt::Module& m) {
    m.import_from("zentrik", {"register_histogram_handler"});
    m.import_from("pyspark.sql.dataframe", {{"DataFrame", "SparkDataFrame"}});
    m.import_from("calculation_handlers", {"spark_histogram_handler", "spark_ks_2samp"}, 1);
    m.import_from("datasets", {"SimpleSparkDataset", "SimpleSparkDatasetBuilder"}, 1);
    m.import_from("", {"metrics"}, 1);  // the metric functions arrive with the fairness metrics
    m.import_from("model", {"SparkPrecalculatedModel"}, 1);
    m.import_from("utils", {"predictions_from_sklearn"}, 1);
    m["register_histogram_handler"](m["SparkDataFrame"], m["spark_histogram_handler"]);
    m.set("__all__", py::list(py::make_tuple("SimpleSparkDataset", "SimpleSparkDatasetBuilder",
                                             "SparkPrecalculatedModel")));
}

}  // namespace emberkit
