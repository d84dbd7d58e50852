/*
 * Registers the Python class SimpleSparkDataset, based on BaseSparkDatasetMixin and SimpleDataset
 * over two DataFrames. Its __init__ passes every constructor argument to the next class through
 * init_core, then set_dataset_checksums hashes each split frame that is not None and stores a hex
 * digest per split plus an overall one. compare_feature checks whether one feature column, or the
 * target, of two datasets holds the same rows. The module must import its names before the class
 * is built from them.
 */
#include "emberkit/bodies.h"
#include "emberkit/datasets/datasets.h"
#include "emberkit/utils.h"

#include <string>
#include <vector>

namespace emberkit {

namespace {

using rt::Call;
using rt::object;
using rt::param;
using rt::Value;

// Each split's key in the checksum dict and the field that holds its frame.
struct Split {
    const char* key;
    const char* field;
};
// The order of this table is the order in which splits are hashed and their keys written. A None
// frame drops out of both keys and to_hash together, so index i lines up in each.
constexpr Split kSplits[] = {
    {"training_data", "_training_data"}, {"validation_data", "_validation_data"}, {"testing_data", "_testing_data"}};

object init(const Call& c) {
    // The class itself goes to super, so __init__ is resolved past SimpleSparkDataset. Checksums
    // come after because they read the split fields that the base constructors set.
    init_core(c.module["SimpleSparkDataset"], c);
    set_dataset_checksums(c["self"]);
    return py::none();
}

object compare_feature(const Call& c) {
    const Value& self = c["self"];
    const Value& other = c["other_dataset"];
    const Value& afeature = c["afeature"];
    Value number_of_samples = self.attr("number_of_samples");
    // Different sample counts answer False without building any difference.
    if (number_of_samples != other.attr("number_of_samples")) return py::bool_(false);
    // exceptAll is a one-way difference that counts duplicates and ignores row order: self [1, 1,
    // 2] against other [1, 2, 2] leaves [1], so the answer is False. The target column is compared
    // when afeature names the target.
    Value difference = afeature != self.attr("target_name")
                           ? self.attr("feature")(afeature).attr("exceptAll")(other.attr("feature")(afeature))
                           : self.attr("target").attr("exceptAll")(other.attr("target"));
    // One row decides; the rest of a large difference never reaches the driver.
    return py::bool_(rt::len(difference.attr("limit")(1).attr("collect")()) == 0);
}

}  // namespace

// All twelve arguments go by keyword, so the order of the base __init__ parameters does not
// matter. cls sets where super starts its lookup.
void init_core(py::handle cls, const rt::Call& c) {
    rt::super(cls, c["self"])
        .attr("__init__")(py::arg("training_data") = c["training_data"],
                          py::arg("validation_data") = c["validation_data"],
                          py::arg("testing_data") = c["testing_data"], py::arg("feature_names") = c["feature_names"],
                          py::arg("categorical_features") = c["categorical_features"],
                          py::arg("continuous_features") = c["continuous_features"],
                          py::arg("id_features") = c["id_features"], py::arg("date_features") = c["date_features"],
                          py::arg("history") = c["history"], py::arg("target_name") = c["target_name"],
                          py::arg("target_categorical") = c["target_categorical"], py::arg("name") = c["name"]);
}

void set_dataset_checksums(py::handle self) {
    // A fresh dict on each call, so a split that is now None leaves no stale entry.
    self.attr("_checksum") = py::dict();
    Value overall_checksum = 0;
    // The fields, not the constructor's arguments: whoever ran before may have put a
    // frame with rows where the caller gave none.
    std::vector<const char*> keys;
    std::vector<object> to_hash;
    for (const Split& split : kSplits) {
        object frame = self.attr(split.field);
        if (frame.is_none()) continue;
        keys.push_back(split.key);
        to_hash.push_back(frame);
    }
    // One call hashes every present frame; hashes[i] belongs to keys[i], and at() throws if fewer
    // come back.
    std::vector<object> hashes = utils::hash_frames(to_hash);

    // mask is 2^64 - 1, so & keeps the low 64 bits and 016x pads to 16 hex digits: 255 becomes
    // 00000000000000ff. The overall sum adds each hash before masking and is masked once at the
    // end.
    Value mask = Value(rt::builtin("pow")(2, 64)) - 1;
    Value checksum = self.attr("checksum");
    for (size_t i = 0; i < keys.size(); ++i) {
        Value temp_checksum = hashes.at(i);
        overall_checksum = overall_checksum + temp_checksum;
        temp_checksum = temp_checksum & mask;
        checksum.set_item(keys[i], rt::format(temp_checksum, "016x"));
    }
    overall_checksum = overall_checksum & mask;
    self.attr("_overall_checksum") = rt::format(overall_checksum, "016x");
}

void simple_spark_dataset_body(rt::Module& m) {
    m.import_from("typing", {"List", "Sequence", "Tuple", "Optional"});
    m.import_from("pyspark.sql.dataframe", {"DataFrame"});
    m.import_from("base_spark_dataset", {"BaseSparkDatasetMixin"}, 1);
    m.import_from("utils", {"hash_df"}, 2);
    m.import_from("zentrik.datasets", {"SimpleDataset", "AbstractDataset"});

    object DataFrame = m["DataFrame"];
    object str_ = rt::builtin("str");
    py::tuple frame_pair = py::make_tuple(DataFrame, DataFrame);

    // The mixin is listed first, so its methods come before SimpleDataset's in the method
    // resolution order.
    auto cls = m.class_("SimpleSparkDataset",
                        py::make_tuple(m["BaseSparkDatasetMixin"], object(m["SimpleDataset"][frame_pair])),
                        "\n    Implementation of the Simple dataset class using spark dataframes\n    ");
    cls.method({
        .name = "__init__",
        .params = dataset_init_params(m),
        .body = init,
    });
    cls.method({
        .name = "compare_feature",
        .params = {param("self"), param("other_dataset", m["AbstractDataset"][frame_pair]), param("afeature", str_)},
        .body = compare_feature,
    });
    cls.build();
}

}  // namespace emberkit
