/*
 * Builds the SQL text the KS test uses to put values into ranges. order_key maps a value to a
 * double in value order. double_sql writes doubles that parse back to the same bits. coarse_sql is
 * a nested CASE that counts the cuts at or below a key. range_sql combines that coarse part with
 * an equal-width fine index inside it.
 */
#include "emberkit/calculation_handlers/sql_text.h"

#include "emberkit/spark.h"

#include <cmath>
#include <functional>

namespace emberkit::calculation_handlers {

// Ties in the image (longs beyond 2^53) only merge ranges, which stays correct.
std::optional<std::string> order_key(py::handle data_type, const std::string& x) {
    // Booleans become 0 and 1. Dates become days since the epoch, and timestamps become
    // microseconds since the epoch.
    if (spark::is_numeric(data_type)) return "CAST(" + x + " AS DOUBLE)";
    std::string name = spark::type_name(data_type);
    if (name == "BooleanType") return "CAST(CAST(" + x + " AS INT) AS DOUBLE)";
    if (name == "DateType") return "CAST(unix_date(" + x + ") AS DOUBLE)";
    if (name == "TimestampType") return "CAST(unix_micros(" + x + ") AS DOUBLE)";
    return std::nullopt;
}

std::string double_sql(double v) {
    // NaN and the infinities have no numeric literal, so they are cast from strings.
    if (std::isnan(v)) return "CAST('NaN' AS DOUBLE)";
    if (std::isinf(v)) return v > 0 ? "CAST('Infinity' AS DOUBLE)" : "CAST('-Infinity' AS DOUBLE)";
    // Python's float repr is the shortest text that round-trips, and the D suffix makes Spark read
    // it as a double. For example, 0.1 becomes "(0.1D)".
    return "(" + py::repr(py::float_(v)).cast<std::string>() + "D)";
}

std::string double_array_sql(const std::vector<double>& values) {
    std::string text = "array(";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + double_sql(values[i]);
    return text + ")";
}

std::string coarse_sql(const std::vector<double>& cuts, const std::string& k) {
    // tree(a, b) returns the number of cuts at or below k among cuts[a..b-1], plus a. For example,
    // with cuts [1, 2, 3] and k = 2.5, the test k >= 2 is taken, then k >= 3 fails, giving 2.
    std::function<std::string(size_t, size_t)> tree = [&](size_t a, size_t b) -> std::string {
        if (a == b) return std::to_string(a);
        size_t mid = (a + b) / 2;
        return "CASE WHEN " + k + " >= " + double_sql(cuts[mid]) + " THEN " + tree(mid + 1, b) + " ELSE " +
               tree(a, mid) + " END";
    };
    return tree(0, cuts.size());
}

std::string range_sql(const std::vector<double>& lo, const std::vector<double>& width, int fine, const std::string& k,
                      const std::string& c) {
    // element_at is 1-based, hence c + 1.
    std::string start = "element_at(" + double_array_sql(lo) + ", " + c + " + 1)";
    std::string span = "element_at(" + double_array_sql(width) + ", " + c + " + 1)";
    // Gives c * fine plus floor((k - lo) / width * fine), clamped to 0..fine-1. With fine 256, c
    // 2, lo 10, width 20 and k 15, that is 512 + 64 = 576. A key at the part's end clamps to 255.
    return "CAST(" + c + " AS BIGINT) * " + std::to_string(fine) + " + CASE WHEN " + span +
           " = 0D THEN 0L ELSE least(greatest(CAST(floor((" + k + " - " + start + ") / " + span + " * " +
           std::to_string(fine) + ") AS BIGINT), 0L), " + std::to_string(fine - 1) + "L) END";
}

}  // namespace emberkit::calculation_handlers
