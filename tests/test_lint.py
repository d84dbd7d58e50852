"""`.ci/lint`: range-fors and references over chained temporaries are found, safe forms pass."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

LINT = Path(__file__).resolve().parents[1] / ".ci" / "lint"


def lint(tmp_path: Path, body: str) -> subprocess.CompletedProcess:
    source = tmp_path / "sample.cpp"
    source.write_text("void f() {\n" + body + "\n}\n", encoding="utf-8")
    return subprocess.run(["bash", str(LINT), str(source)], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(
    "body",
    [
        'for (py::handle field : df.attr("schema").attr("fields")) {}',
        'for (py::handle row : df.attr("collect")()) {}',
        "for (auto x :\n     make()[0]) {}",
        'const auto& fields = df.attr("schema").attr("fields");',
        "auto&& name = make().name();",
        'py::handle h = a.attr("b").attr("c");',
        "const char* text = py::str(x).cast<std::string>().c_str();",
        "std::string_view view = make().text();",
    ],
    ids=[
        "range-for-attr-chain",
        "range-for-call-result-call",
        "multi-line",
        "const-ref",
        "forwarding-ref",
        "handle",
        "c_str",
        "string_view",
    ],
)
def test_chained_temporaries_are_reported(tmp_path, body):
    done = lint(tmp_path, body)
    assert done.returncode == 1
    assert "sample.cpp:2:" in done.stdout or "sample.cpp:3:" in done.stdout


@pytest.mark.parametrize(
    "body",
    [
        'rt::object schema = df.attr("schema");\nfor (py::handle field : schema.attr("fields")) {}',
        'for (py::handle name : py::iter(df.attr("columns"))) {}',
        'for (py::handle name : rt::to_list(df.attr("schema").attr("fields"))) {}',
        "for (size_t i = 0; i < a.b().c(); ++i) {}",
        'for (const char* t : {"a", "b"}) {}',
        "const object& df = frames[i];",
        "SampleCounts& c = counts[index_from(row[py::int_(0)].ptr())];",
        'auto s = "for (x : a().b())";  // for (x : a().b())',
        "for (const Param& p : as_function(self)->impl->params) {}",
    ],
    ids=[
        "named-first",
        "iter-of-one-attr",
        "owning-call",
        "classic-for",
        "init-list",
        "named-element",
        "index-chain-inside-brackets",
        "string-and-comment",
        "raw-pointer",
    ],
)
def test_safe_forms_pass(tmp_path, body):
    done = lint(tmp_path, body)
    assert (done.returncode, done.stdout) == (0, "")


def test_the_sources_are_clean():
    done = subprocess.run(["bash", str(LINT)], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "")
