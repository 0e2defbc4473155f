"""Text utilities, the digest reader and the file classifier."""
import hashlib
import random
import re

import pytest

from kestrix.scanner.core import gitingest_preprocessor as gp


@pytest.fixture
def debug_lines(monkeypatch):
    lines = []
    monkeypatch.setattr(gp, "_debug_print", lines.append)
    return lines


# --- denylist -----------------------------------------------------------------

@pytest.mark.parametrize("name,expected", [
    ("", False), (None, False), ("SYSTEM_PROMPT", False), ("prompt", False),
    ("api_key", True), ("MAX_TOKENS", True), ("OUTPUT_PATHS", True), ("DOTENV_FILE", True),
    ("MONGODB_URL", True), ("PROMPT_FILE_PATH", True), ("openai_api_key", True),
    # The module-metadata entries match regardless of letter case, by containment too.
    ("__version__", True), ("__VERSION__", True), ("pkg__file__x", True), ("__main__", True),
    # Full Unicode upper-casing: "ß" becomes "SS", "ﬁ" becomes "FI".
    ("paßword", True), ("conﬁg_path", True),
])
def test_is_denylisted_identifier(name, expected):
    assert gp.is_denylisted_identifier(name) is expected


def test_denylist_table():
    assert len(gp.DENYLIST_IDENTIFIERS) == 32 and isinstance(gp.DENYLIST_IDENTIFIERS, set)
    assert {"TOKEN", "__init__", "CONN_STRING", "OUTPUT_PATH"} <= gp.DENYLIST_IDENTIFIERS


def test_denylist_is_read_at_call_time(monkeypatch):
    monkeypatch.setattr(gp, "DENYLIST_IDENTIFIERS", {"prompt"})
    assert gp.is_denylisted_identifier("SYSTEM_PROMPT") is True
    assert gp.is_denylisted_identifier("api_key") is False


class UpperStr(str):
    def upper(self):
        return "KEY"


@pytest.mark.parametrize("table,name", [
    ({"prompt", "Ab_1"}, "SYSTEM_PROMPT"),
    ({"prompt"}, "system_promp"),
    ({"ab_1"}, "xxAB_1"),
    ({"ab_1"}, "xxAB_2"),
    ({""}, "x"),
    ({"key"}, "\u0100_key"),
    ({"key"}, "\U0001f600key"),
    ({"key"}, "k\u0100ey"),
    ({"ss"}, "stra\u00dfe"),
    ({"stra\u00dfe"}, "STRASSE"),
    ({"\u00e9t\u00e9"}, "\u00c9T\u00c9_x"),
    ({"e\u0301"}, "E\u0301"),
    ({"TOKEN"}, "tok\u0130en"),
    ({UpperStr("zz")}, "my_key"),
    ({UpperStr("zz")}, "my_zz"),
    ({"\u00ff"}, "\u0178"),
], ids=lambda v: ascii(v))
def test_denylist_matches_upper_case_containment(monkeypatch, table, name):
    # Every entry as its upper case within the name's upper case, whatever the
    # storage width of either and whatever the entries' upper() does.
    monkeypatch.setattr(gp, "DENYLIST_IDENTIFIERS", table)
    assert gp.is_denylisted_identifier(name) is any(e.upper() in name.upper() for e in table)


# --- hashing and normalisation --------------------------------------------------

@pytest.mark.parametrize("text,expected", [
    ("  Hello   World!! \n", " hello world"),
    ("...", ""),
    ("Wait... what?", "wait... what"),
    ("A\tB\n\nC", "a b c"),
    ("ÀB\u2028C\u00a0 ;", "àb c"),
    ("İ", "i\u0307"),
    ("", ""),
])
def test_normalize_text(text, expected):
    assert gp.normalize_text(text) == expected
    assert expected == re.sub(r"[.!?,;:\s]+$", "", re.sub(r"\s+", " ", text.lower()))


@pytest.mark.parametrize("text", ["", "abc", "héllo 日本 𝔘", "a\x00b"])
def test_sha256_text(text):
    assert gp.sha256_text(text) == hashlib.sha256(text.encode("utf-8")).hexdigest()
    assert gp.sha256_text(text=text) == gp.sha256_text(text)


def test_sha256_text_lone_surrogate_raises_like_encode():
    with pytest.raises(UnicodeEncodeError):
        gp.sha256_text("a\ud800")


def H(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def test_compute_hashes_keys_and_values():
    text = "Hello  {name}, ${user} and %(who)s!"
    assert list(gp.compute_hashes(text)) == ["raw_hash", "normalized_hash"]
    assert gp.compute_hashes(text) == {"raw_hash": H(text), "normalized_hash": H(gp.normalize_text(text))}
    only_template = gp.compute_hashes(content=text, normalize=0, template_normalize="yes")
    assert only_template == {"raw_hash": H(text),
                             "template_normalized_hash": H("Hello  {VAR}, {VAR} and {VAR}!")}
    assert list(gp.compute_hashes(text, True, True)) == ["raw_hash", "normalized_hash", "template_normalized_hash"]


@pytest.mark.parametrize("text,templated", [
    ("no placeholders", "no placeholders"),
    ("{} and %(x)d", "{} and %(x)d"),
    ("{{name}}", "{VAR}}"),
    ("${a} {b} %(c)s", "{VAR} {VAR} {VAR}"),
    ("{a\nb} %()s ${}", "{VAR} %()s ${}"),
])
def test_template_normalisation(text, templated):
    assert gp.compute_hashes(text, normalize=False, template_normalize=True)["template_normalized_hash"] == H(templated)


def test_compute_hashes_uses_module_functions(monkeypatch):
    monkeypatch.setattr(gp, "sha256_text", lambda t: "H:" + t)
    monkeypatch.setattr(gp, "normalize_text", lambda t: "N:" + t)
    assert gp.compute_hashes("x") == {"raw_hash": "H:x", "normalized_hash": "H:N:x"}


# --- file classification --------------------------------------------------------

@pytest.mark.parametrize("path,kind", [
    ("README.md", "compliance_file"), ("docs/Readme.MD", "compliance_file"), ("LICENSE", "compliance_file"),
    ("readme.rst", "text_file"), ("src/prompts/loader.py", "prompt_file"), ("templates/base.json", "prompt_file"),
    ("eval/rubric.yaml", "prompt_file"), ("pyproject.toml", "config_file"), ("web/package.json", "config_file"),
    ("Pipfile", "dependency_file"), ("a/poetry.lock", "dependency_file"), ("x/requirements.txt", "dependency_file"),
    ("requirements-dev.txt", "text_file"), ("app/policy_engine.py", "compliance_file"),
    ("model_card_tools.py", "compliance_file"), ("MAIN.PY", "python_file"), ("x.pyc", "other_file"),
    ("x.py.bak", "other_file"), ("schema.SQL", "schema_file"), ("api.graphql", "schema_file"), ("", "other_file"),
    ("/", "other_file"), ("docs/README.md/", "compliance_file"), ("a/README.md/.", "compliance_file"),
    ("a\\README.md", "text_file"), ("c.ini", "config_file"), ("notes.txt", "text_file"), ("GOVERNANCE", "compliance_file"),
    ("Makefile", "other_file"),
])
def test_classify_file_type(path, kind):
    assert gp.classify_file_type(path) == kind
    assert gp.classify_file_type(file_path=path) == kind


# --- digest reader ----------------------------------------------------------------

SEP = "=" * 48


def digest(*files, tree=True):
    out = []
    if tree:
        out += ["Directory structure:", "└── repo/", "    ├── a.py", "    └── docs/", ""]
    for path, text in files:
        out += [SEP, "FILE: " + path, SEP, text, ""]
    return "\n".join(out)


def reference_parse(path):
    files, current, lines = {}, None, []
    with open(path, "r", encoding="utf-8", errors="ignore") as f:
        for line in f:
            s = line.rstrip("\n")
            if s.startswith("FILE: "):
                if current is not None:
                    files[current] = "\n".join(lines)
                current, lines = s[6:], []
            elif s.startswith(("=======", "-------", "Directory structure:", "└── ", "├── ", "│")):
                continue
            elif current is not None:
                lines.append(s)
    if current is not None:
        files[current] = "\n".join(lines)
    return files


def write(tmp_path, data, name="digest.txt"):
    p = tmp_path / name
    p.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
    return str(p)


def test_parse_two_files(tmp_path, debug_lines):
    p = write(tmp_path, digest(("a.py", "import os\n\nx = 1"), ("docs/b.md", "# Title\ntext")))
    files = gp.parse_gitingest_output(p)
    assert list(files.items()) == [("a.py", "import os\n\nx = 1\n"), ("docs/b.md", "# Title\ntext")]
    assert debug_lines == ["[GITINGEST] Parsed 2 files from Gitingest output"]


def test_parse_empty_file(tmp_path, debug_lines):
    assert gp.parse_gitingest_output(txt_path=write(tmp_path, "")) == {}
    assert debug_lines == ["[GITINGEST] Parsed 0 files from Gitingest output"]


@pytest.mark.parametrize("text,expected", [
    # Separator-like, tree-like and title lines are dropped inside a file; indented tree lines stay.
    ("Heading\n-------\nbody\n==========\n│ x\n  └── kept\n├── gone\nDirectory structure: gone",
     {"f": "Heading\nbody\n  └── kept"}),
    ("FILE: \nx\nFILE: b \ny", {"f": "", "": "x", "b ": "y"}),
    ("a\nFILE: f\nlast", {"f": "last"}),
    ("FILE: other\n1\nFILE: f\n2", {"f": "2", "other": "1"}),
])
def test_parse_line_rules(tmp_path, debug_lines, text, expected):
    files = gp.parse_gitingest_output(write(tmp_path, "FILE: f\n" + text))
    assert list(files.items()) == list(expected.items())
    assert files == reference_parse(str(tmp_path / "digest.txt"))


def test_parse_repeated_path_keeps_first_position_and_last_text(tmp_path, debug_lines):
    files = gp.parse_gitingest_output(write(tmp_path, "FILE: a\n1\nFILE: b\n2\nFILE: a\n3"))
    assert list(files.items()) == [("a", "3"), ("b", "2")]


def test_parse_line_ends_and_undecodable_bytes(tmp_path, debug_lines):
    lf = gp.parse_gitingest_output(write(tmp_path, b"FILE: a\nx\ny\n", "lf.txt"))
    assert gp.parse_gitingest_output(write(tmp_path, b"FILE: a\r\nx\r\ny\r\n", "crlf.txt")) == lf
    assert gp.parse_gitingest_output(write(tmp_path, b"FILE: a\rx\ry\r", "cr.txt")) == lf
    # Undecodable bytes vanish: a header behind them is still a header, "\r<bad>\n" is one line end.
    assert gp.parse_gitingest_output(write(tmp_path, b"\xffFILE: a\r\xfe\nx\xe2\x82\ny\n", "bad.txt")) == lf


def test_parse_random_digests_match_text_mode_reading(tmp_path, debug_lines):
    rng = random.Random(7)
    pieces = [b"FILE: ", b"a.py", b"\n", b"\r", b"\r\n", b"=======", b"-------", b"\xe2\x94\x82",
              "└── ".encode(), "├── ".encode(), b"Directory structure:", b"x", b" ", b"\xff", b"\xe2\x94",
              b"\xed\xa0\x80", b"\xf0\x9d\x94\x98", "é".encode(), b"\x00", b"\x0b", "\u2028".encode()]
    for i in range(400):
        data = b"".join(rng.choice(pieces) for _ in range(rng.randint(0, 40)))
        p = write(tmp_path, data, f"r{i}.txt")
        assert gp.parse_gitingest_output(p) == reference_parse(p), data


def test_parse_random_line_feed_digests_match_text_mode_reading(tmp_path, debug_lines):
    # Only "\n" line ends, as the kit writes digests: long texts of many
    # lines, with layout lines inside files and files repeated.
    rng = random.Random(8)
    pieces = [b"\nFILE: a.py\n", b"\nFILE: b\n", b"\nFILE: \n", b"FILE: ", b"\n", b"\n", b"\n=======\n", b"\n-------",
              "\n\u2514\u2500\u2500 x\n".encode(), "\n\u251c\u2500\u2500 ".encode(), "\n\u2502".encode(), b"\nDirectory structure:",
              b"\nFILE", b"\nDirectory", b"\n\xe2\x94", b"x", b" ", b"import os", "\u00e9".encode(), b"\xff", b"==", b"--"]
    for i in range(300):
        data = b"".join(rng.choice(pieces) for _ in range(rng.randint(0, 120)))
        p = write(tmp_path, data, f"r{i}.txt")
        assert list(gp.parse_gitingest_output(p).items()) == list(reference_parse(p).items()), data


def test_parse_missing_file_raises(tmp_path, capsys, debug_lines):
    missing = str(tmp_path / "nope.txt")
    with pytest.raises(RuntimeError) as err:
        gp.parse_gitingest_output(missing)
    assert str(err.value) == f"Error: Gitingest file '{missing}' not found."
    assert capsys.readouterr().out == "" and debug_lines == []


def test_parse_folder_raises_with_reason(tmp_path, capsys, debug_lines):
    with pytest.raises(RuntimeError) as err:
        gp.parse_gitingest_output(str(tmp_path))
    assert str(err.value) == f"Error parsing Gitingest file: [Errno 21] Is a directory: '{tmp_path}'"
    assert isinstance(err.value.__cause__, IsADirectoryError)
    assert capsys.readouterr().out == "" and debug_lines == []


# Lines that start with a byte a header or a layout line may start with, and
# lines like them that are kept.
EDGE_LINES = ["FILE: a.py", "FILE: b", "FILEX", "F", "=======", "==", "-------", "-- x", "Directory structure:",
              "Dir", "\u2514\u2500\u2500 t", "\u251c\u2500\u2500 ", "\u2502", "\u2500x", "", "x"]


@pytest.mark.parametrize("edge", EDGE_LINES)
def test_parse_lines_at_every_block_offset_match_text_mode_reading(tmp_path, debug_lines, edge):
    # Each such line after kept lines of every length, so that it starts at
    # every place of a sixteen-byte block, and as the first and the last line.
    for offset in range(0, 40):
        body = "x" * offset
        for text in (f"FILE: f\n{body}\n{edge}\nafter\n", f"{edge}\nFILE: f\n{body}\n{edge}",
                     f"FILE: f\n{body}\n\n{edge}\n{body}\n{edge}\n", f"{body}{edge}\nFILE: g\n{edge}\n"):
            p = write(tmp_path, text)
            assert list(gp.parse_gitingest_output(p).items()) == list(reference_parse(p).items()), repr(text)
