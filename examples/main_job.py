"""Example job: the content hash and a numeric histogram of a small DataFrame."""

import os
import sys

from pyspark.sql import SparkSession

import emberkit.utils


def main() -> None:
    # Python workers must use this interpreter, which has emberkit installed.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    spark = (
        SparkSession.builder.master("local[2]")
        .appName("emberkit-main-job")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "4")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    try:
        # "price %" holds a percent sign on purpose: column names reach SQL text
        # and format strings.
        df = spark.createDataFrame(
            [
                ("apple", 1.25, 10),
                ("pear", 2.5, 4),
                ("plum", 0.75, 31),
                ("fig", 4.0, 2),
                ("kiwi", 0.5, 17),
                ("lime", 0.35, 40),
                ("mango", 3.1, 6),
                ("peach", 1.9, 12),
            ],
            ["item", "price %", "sold"],
        )
        print("hash_df:", emberkit.utils.hash_df(df))
        print("histogram of 'price %':", emberkit.utils.computeNumericHistogram(df, "price %", 5))
    finally:
        spark.stop()


if __name__ == "__main__":
    main()
