/*
 * Fills the package module: imports dataset, model, metric and utility names from its submodules,
 * registers the Spark histogram handler, and limits __all__ to the dataset and model classes.
 */
#include "emberkit/bodies.h"

namespace emberkit {

void package_body(rt::Module& m) {
    m.import_from("zentrik", {"register_histogram_handler"});
    m.import_from("pyspark.sql.dataframe", {{"DataFrame", "SparkDataFrame"}});
    m.import_from("calculation_handlers", {"spark_histogram_handler", "spark_ks_2samp"}, 1);
    m.import_from("datasets",
                  {"BiasSparkDataset", "BiasSparkDatasetBuilder", "SimpleSparkDataset", "SimpleSparkDatasetBuilder"},
                  1);
    // spark_individual_fairness stays in emberkit.metrics only.
    m.import_from("metrics",
                  {"spark_accuracy", "spark_demographic_parity", "spark_equal_odds_tnr", "spark_equal_odds_tpr",
                   "spark_equal_opportunity", "spark_metric_diff", "spark_true_neg_rate", "spark_true_pos_rate"},
                  1);
    m.import_from("model", {"SparkPrecalculatedModel"}, 1);
    m.import_from("utils", {"predictions_from_sklearn"}, 1);
    // Pairs the Spark DataFrame class with spark_histogram_handler in zentrik's histogram
    // registry.
    m["register_histogram_handler"](m["SparkDataFrame"], m["spark_histogram_handler"]);
    // The metric functions and predictions_from_sklearn stay importable by name but are left out
    // of star imports.
    m.set("__all__", py::list(py::make_tuple("SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder",
                                             "BiasSparkDatasetBuilder", "SparkPrecalculatedModel")));
}

}  // namespace emberkit
