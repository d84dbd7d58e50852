// The Spark helpers every module uses: column functions and literals, quoted column
// names and column references, the kinds of Spark's data types, the checked readers
// of numbers that Spark hands back, one-pass observed metrics and distinct counts.
#pragma once

#include "runtime/value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace emberkit::spark {

// ---- columns ------------------------------------------------------------------------

// pyspark.sql.functions.<name>, for functions a module does not bind as a global:
// `spark::F("when")(condition, value)`.
rt::Value F(const char* name);

// lit(value): the value as a Spark literal column.
rt::Value lit(const rt::Value& value);

// `name` as an identifier inside Spark SQL text: in backticks, inner backticks doubled.
std::string quote_name(const std::string& name);

// The column called exactly `name`. A bare string is parsed by Spark (a dot means
// struct access, backticks quote), so "a.b" would fail or, beside a struct column
// "a", silently select the wrong data. Anything that is not a str (a Column) passes
// through unchanged. The name is quoted as a Python string, so any str Python holds
// reaches Spark as it is.
rt::Value column(py::handle name);
py::list columns(py::handle names);

// ---- SQL text ------------------------------------------------------------------------
//
// Wide projections and aggregations are written as SQL text and handed to Spark in
// one call: built from Column objects they cost round trips to the JVM per column,
// which for thousands of columns outweighs the pass itself. Only our own names, the
// caller's names through quote_name and integers we number things with go into it.

// `name` (a str) quoted for SQL text.
std::string quoted(py::handle name);

// "a, b, c", or the parts between another separator
std::string joined(const std::vector<std::string>& parts, const std::string& separator = ", ");

// expr AS name
std::string as(const std::string& expr, const std::string& name);

// df.selectExpr(*texts): a few texts as a list, many as one SQL text.
rt::Value select_sql(py::handle df, const std::vector<std::string>& texts);

// SELECT keys, aggregates FROM df GROUP BY keys, in one call: the keys are our own
// column names.
rt::Value grouped_sql(py::handle df, const std::vector<std::string>& keys, const std::vector<std::string>& aggregates);

// df.select(*columns(names)) in one call to the JVM: names as quoted SQL text. Falls
// back to columns() where an entry is no str (a Column).
rt::Value select_named(py::handle df, py::handle names);

// SQL text that is true where the value `x` of type `data_type` is present: not
// null and, for floats, not NaN (what present() says for a Column).
std::string present_sql(const std::string& x, py::handle data_type);

// `df` with a null column <prefix><j> of each of `types`: what a slot holds where a
// value of another type goes. Types go in as objects, never as text.
rt::Value with_typed_nulls(py::handle df, const std::vector<rt::Value>& types, const std::string& prefix);

// True where `column` holds a value: neither null nor NaN (NaN only in a float or
// double column). The rows dropna() keeps, spelled out because na.drop() cannot
// resolve names with dots.
rt::Value present(py::handle column, py::handle data_type);

// ---- data types ---------------------------------------------------------------------

// What a Spark data type is, by isinstance against pyspark.sql.types, so a subclass
// counts as its base.
enum class TypeKind {
    int8,  // ByteType
    int16,
    int32,
    int64,
    float32,  // FloatType
    float64,  // DoubleType
    decimal,
    boolean,
    string,  // StringType, CharType, VarcharType
    date,
    timestamp,      // with the session time zone
    timestamp_ntz,  // without a zone
    array,
    map,
    structure,
    variant,
    other,  // null, binary, intervals, user-defined types...
};

TypeKind kind_of(py::handle data_type);

bool is_integral(TypeKind kind);  // int8 .. int64
bool is_numeric(TypeKind kind);   // integral, float32, float64, decimal
bool is_float(TypeKind kind);     // float32, float64
bool is_datetime(TypeKind kind);  // date, timestamp, timestamp_ntz

bool is_numeric(py::handle data_type);
bool is_float(py::handle data_type);

// Whether values of this type can be ordered (min, max, sort): no map or variant
// anywhere inside it.
bool is_orderable(py::handle data_type);

// The class name of a Spark data type ("DoubleType", "DecimalType", ...), for messages.
std::string type_name(py::handle data_type);

// ---- numbers read back from Spark -----------------------------------------------------

// Numbers read back from Spark (or handed in by a caller) before C++ uses them. A
// value of the wrong kind or out of range raises RuntimeError naming `what` and the
// value: Spark rows that contradict the query that produced them must fail loudly,
// never index past a vector or wrap around.
int64_t int_from(py::handle value, const char* what);
int64_t count_from(py::handle value, const char* what);              // >= 0
size_t index_from(py::handle value, size_t size, const char* what);  // 0 <= value < size
double double_from(py::handle value, const char* what);

// total += amount, or RuntimeError naming `what` when the sum leaves 64 bits.
void add_count(int64_t& total, int64_t amount, const char* what);

// ---- one pass over the rows -----------------------------------------------------------

// `observe` adds named aggregates to a frame's plan; the next action's pass over the
// rows fills them in without a shuffle or a job of its own.
struct Observed {
    rt::Value frame;
    rt::Value observation;
};

Observed observe(py::handle df, const py::list& aggregates);

// A frame of one constant column: the rows of `df` with none of its data, for actions
// that only need the rows to flow (observed metrics, counts).
rt::Value rows_only(py::handle df);

// Runs the rows of `df` to the end through the no-op sink, collecting nothing.
void run(py::handle df);

// The named aggregates over `df` from one pass over its rows, in one Spark job: an
// aggregation adds a job for its exchange under adaptive execution.
rt::Value observed_metrics(py::handle df, const py::list& aggregates);

// One row of nulls typed like `df`'s columns, in one partition of its own. Adaptive
// execution drops a plan below a shuffle whose output is empty, and with it the
// metrics observed there; a row that survives every filter keeps the shuffle fed.
rt::Value null_row_like(py::handle df);

// ---- column summaries -----------------------------------------------------------------

// How `summarise` reports a column's extremes.
enum class Extremes {
    none,
    as_given,      // Spark's min and max of the column
    epoch_micros,  // min and max of unix_micros(CAST(x AS TIMESTAMP)): dates at midnight
                   // of the session time zone; the cast keeps the order, so these are
                   // the microseconds of Spark's min and max
};

// What `summarise` computes for one column.
struct SummaryRequest {
    rt::Value name;
    rt::Value data_type;
    bool distinct;        // counts its distinct values
    bool counts_missing;  // a null (or NaN) is one distinct value more, as distinct() keeps it
    Extremes extremes;
};

// One column's figures: missing values (null, or NaN in a float column, as dropna()
// drops them), distinct values (0 when not asked for) and the extremes (None when
// not asked for or without values).
struct ColumnSummary {
    rt::Value missing;
    rt::Value distinct;
    rt::Value minimum;
    rt::Value maximum;
};

struct Summary {
    rt::Value rows;
    std::vector<ColumnSummary> columns;  // one per request, in order
};

// The rows of `df` and the figures of each requested column, in one query of three
// jobs whatever the number of columns: the columns of one type and treatment are
// unpivoted by one posexplode into (index, value) rows, which are grouped by index
// and value (only for distinct counts), then by index. Plan, generated code and
// driver work grow with the number of types, not of columns; a wide aggregation would
// generate code per column and evaluate every aggregate in every row. Values are
// compared by Spark's own equality, as distinct() compares them.
Summary summarise(py::handle df, const std::vector<SummaryRequest>& requests);

// The Spark types of every field of `frame` called exactly `name` (none, one, or
// several where a frame repeats a name); callers word their own errors.
std::vector<rt::Value> types_named(py::handle frame, const py::str& name);

// A pandas column of a result table: None stays None rather than becoming NaN.
rt::Value result_column(const py::list& values);

// Runs `action` with the session's whole-number conf `key` at least `least`; once
// no call holds it raised, the conf is as it was before (unset again where it was
// unset), whether the action returned or raised. Other threads on the session see
// the raised value meanwhile.
rt::Value with_conf_at_least(py::handle session, const std::string& key, int64_t least,
                             const std::function<rt::Value()>& action);

}  // namespace emberkit::spark
