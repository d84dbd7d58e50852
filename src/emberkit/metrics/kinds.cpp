/*
 * Maps Spark data types to comparison families and decides whether two types compare without a
 * cast.
 */
#include "emberkit/metrics/kinds.h"
#include "emberkit/spark.h"

namespace emberkit::metrics {

Family family_of(py::handle data_type) {
    spark::TypeKind kind = spark::kind_of(data_type);
    if (spark::is_numeric(kind)) return Family::numeric;
    if (kind == spark::TypeKind::string) return Family::string;
    if (kind == spark::TypeKind::boolean) return Family::boolean;
    if (spark::is_datetime(kind)) return Family::datetime;
    return Family::unchecked;  // null and nested types: Spark's own rules decide
}

bool comparable(py::handle left_type, py::handle right_type) {
    Family left = family_of(left_type), right = family_of(right_type);
    // An integer against a string gives numeric versus string, so false; an array against anything
    // is unchecked, so true.
    return left == Family::unchecked || right == Family::unchecked || left == right;
}

}  // namespace emberkit::metrics
