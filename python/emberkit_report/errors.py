"""The one exception type for problems the user can fix, and Spark's errors in one line."""

from __future__ import annotations

import re

SQLSTATE = re.compile(r"\s*SQLSTATE: \w+\.?")
JAVA_PACKAGE = re.compile(r"^(?:[a-z_][\w$]*\.)+(?=[A-Z])")
# A class name before an error class in brackets says nothing more: "SparkException: [CODE] text".
CLASS_BEFORE_CODE = re.compile(r"^[A-Z][\w$]*: (?=\[)")
READ_FILE = re.compile(r"while reading file (\S+?)\.?(?:\s|$)")


class JobError(Exception):
    """A problem the user can fix; reported as one line without a traceback."""


def text_of(error: BaseException) -> str:
    """The error's message; a Java error whose JVM has died cannot tell it, and says so."""
    try:
        return str(error)
    except Exception:
        return f"{type(error).__name__} (the Spark driver stopped; --debug shows its log)"


def one_line(error: BaseException) -> str:
    text = text_of(error).strip().splitlines()
    return f"{type(error).__name__}: {text[0] if text else ''}".rstrip(": ")


def spark_cause(error: BaseException) -> str:
    """What went wrong in a Spark job, in one line: the file it could not read and the
    innermost cause, or the error's own message without Java class names and SQL states."""
    text = text_of(error)
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    messages = [clean(line) for line in lines if "] " in line or line.startswith((": ", "Caused by: "))]
    messages = [m for m in messages if m]
    causes = [clean(line.removeprefix("Caused by: ")) for line in lines if line.startswith("Caused by: ")]
    failed_file = READ_FILE.search(text)
    if failed_file:
        cause = causes[-1] if causes else ""
        return f"file {failed_file.group(1)}: {cause}".rstrip(": ")
    if messages:
        return messages[0]
    return one_line(error)


def clean(line: str) -> str:
    line = line.removeprefix(": ").removeprefix("Caused by: ")
    line = CLASS_BEFORE_CODE.sub("", JAVA_PACKAGE.sub("", line))
    line = SQLSTATE.sub("", line)
    return re.sub(r"^\[[A-Z0-9_.]+\]\s*", "", line).strip()
