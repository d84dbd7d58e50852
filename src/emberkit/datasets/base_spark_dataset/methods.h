// The private parts of emberkit.datasets.base_spark_dataset: the method bodies its
// class table binds, kept beside it by concern (profile, histogram, integrity), and
// the small helpers they share.
#pragma once

#include "emberkit/datasets/datasets.h"
#include "emberkit/spark.h"

namespace emberkit::base_spark_dataset {

using rt::Call;
using rt::Module;
using rt::object;
using rt::Value;

// df.select(list_of_names): the named columns in list order (none for an empty list).
inline rt::Value select_names(py::handle df, py::handle names) { return spark::select_named(df, names); }

// df.select(name): one column.
inline rt::Value select_one(py::handle df, py::handle name) { return df.attr("select")(spark::column(name)); }

// set(x)
inline rt::Value set_of(py::handle iterable) { return rt::to_set(iterable); }

// profile.cpp
rt::object get_feature_profile(const rt::Call& c);
rt::object generate_data_profile(const rt::Call& c);
rt::object feature_extreme(const rt::Call& c, const char* aggregate);
rt::object feature_combined_std(const rt::Call& c);
rt::object get_feature_categories(const rt::Call& c);

// histogram.cpp
rt::object histogram(const rt::Call& c);

// integrity.cpp
rt::object check_column_ordering_violations(const rt::Call& c);
rt::object check_duplicate_row_violations(const rt::Call& c);
rt::object check_missing_ids(const rt::Call& c);

}  // namespace emberkit::base_spark_dataset
