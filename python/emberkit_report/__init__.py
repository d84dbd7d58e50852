"""The data-quality, drift and fairness report, computed on Spark with emberkit.

Run it as `emberkit-report` (or `python -m emberkit_report`): on two periods of
the user's own tables, or, with no data options, on the two bundled public
tables. `emberkit_report.cli.main` is the entry point.
"""

__all__ = ["main"]


def main(argv=None):
    """`emberkit_report.cli.main`, imported when called (it is typed there)."""
    from .cli import main as run

    return run(argv)
