// The private parts of emberkit.calculation_handlers: the bodies its table of names
// binds, and what the histogram and the KS test share.
#pragma once

#include "runtime/function.h"
#include "runtime/modules.h"

namespace emberkit::calculation_handlers {

// The first column of a frame: the one every handler works on.
inline py::str first_column_name(py::handle df) {
    return py::str(df.attr("schema").attr("fields")[py::int_(0)].attr("name"));
}
inline rt::object first_column_type(py::handle df) {
    return df.attr("schema").attr("fields")[py::int_(0)].attr("dataType");
}

// histogram.cpp
rt::object scale_range(const rt::Call& c);
rt::object spark_histogram_handler(const rt::Call& c);

// ks.cpp
rt::object get_cdf(const rt::Call& c);
rt::object spark_ks_2samp(const rt::Call& c);

}  // namespace emberkit::calculation_handlers
