"""Repository fingerprint, remote URL normalisation and customer project identifiers."""

import hashlib
import os
import re
import uuid

import pytest

from kestrix.common import project_context as pc
from hostile_helpers import check_python

IGNORED = {
    "__pycache__", ".git", ".svn", ".hg", "node_modules", ".venv", "venv", "env", ".env", ".tox",
    ".pytest_cache", ".mypy_cache", ".ruff_cache", "dist", "build", "*.egg-info", ".eggs",
    "htmlcov", ".coverage", ".idea", ".vscode", ".kestrix", "kestrix_output",
}
KEY_FILES = ["requirements.txt", "pyproject.toml", "setup.py", "setup.cfg", "package.json",
             "Cargo.toml", "go.mod", "pom.xml", "build.gradle", ".kestrixrc"]
EMPTY = hashlib.sha256(b"").hexdigest()[:32]
UUID_TEXT = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def expected_fingerprint(entries, key_contents=()):
    """The hash of the given entry texts and (name, bytes) key files."""
    h = hashlib.sha256()
    for e in sorted(entries):
        h.update(e.encode())
    for name, content in key_contents:
        h.update(f"CONTENT:{name}:".encode() + content)
    return h.hexdigest()[:32]


def derived_id(text):
    return str(uuid.UUID(hashlib.sha256(text.encode()).hexdigest()[:32]))


def build(root, tree):
    """Creates files (str/bytes values) and folders (dict values) under root."""
    root.mkdir(parents=True, exist_ok=True)
    for name, value in tree.items():
        if isinstance(value, dict):
            build(root / name, value)
        elif isinstance(value, bytes):
            (root / name).write_bytes(value)
        else:
            (root / name).write_text(value)
    return root


# --- ignore rule and fingerprint -------------------------------------------

def test_ignore_set():
    assert pc.FINGERPRINT_IGNORE_PATTERNS == frozenset(IGNORED)
    assert isinstance(pc.FINGERPRINT_IGNORE_PATTERNS, frozenset)


@pytest.mark.parametrize("name, included", [
    ("build", False), (".env", False), ("pkg.egg-info", False), (".egg-info", False),
    ("pkgegg-info", True), ("Build", True), ("src", True), ("env.py", True),
    ("*.egg-info", False),
])
def test_should_include(name, included):
    assert pc._should_include_in_fingerprint(None, name) is included


def test_empty_and_ignored_only(tmp_path):
    assert pc._get_repo_fingerprint(tmp_path) == EMPTY
    build(tmp_path, {".git": {"HEAD": "x"}, "build": "file named build", "x.egg-info": {},
                     "node_modules": {"m.js": "1"}})
    assert pc._get_repo_fingerprint(str(tmp_path)) == EMPTY


def test_entries_and_key_files(tmp_path):
    root = build(tmp_path / "proj", {
        "app.py": "print(1)\n",
        "setup.py": b"from x import y\n",
        "requirements.txt": "requests\n",
        "src": {"mod.py": "", "data": {"big.bin": b"\0" * 1000}},
        "pyproject.toml": {},   # a key file name that is a folder is not read
        "caf\u00e9.txt": "\u00e9",
    })
    entries = ["F:app.py:9", "F:setup.py:16", "F:requirements.txt:9", "D:src", "F:src/mod.py:0",
               "D:src/data", "F:src/data/big.bin:1000", "D:pyproject.toml", "F:caf\u00e9.txt:2"]
    keys = [("requirements.txt", b"requests\n"), ("setup.py", b"from x import y\n")]
    assert pc._get_repo_fingerprint(root) == expected_fingerprint(entries, keys)


def test_depth_limit(tmp_path):
    build(tmp_path, {"a": {"b": {"c": {"d": {"e": {"f.txt": "x"}}, "c.txt": "12"}}}})
    entries = ["D:a", "D:a/b", "D:a/b/c", "D:a/b/c/d", "F:a/b/c/c.txt:2"]
    assert pc._get_repo_fingerprint(tmp_path) == expected_fingerprint(entries)
    assert pc._get_repo_fingerprint(tmp_path, max_depth=0) == expected_fingerprint(["D:a"])
    assert pc._get_repo_fingerprint(tmp_path, 1) == expected_fingerprint(["D:a", "D:a/b"])


def test_root_named_like_ignored_folder_is_walked(tmp_path):
    root = build(tmp_path / "build", {"x.py": "1"})
    assert pc._get_repo_fingerprint(root) == expected_fingerprint(["F:x.py:1"])


def test_stable_across_locations_and_sensitive_to_changes(tmp_path):
    tree = {"a.py": "abc", "pkg": {"b.py": "x"}, "setup.cfg": "[x]"}
    one = build(tmp_path / "one", tree)
    two = build(tmp_path / "elsewhere" / "two", tree)
    base = pc._get_repo_fingerprint(one)
    assert pc._get_repo_fingerprint(two) == base
    (two / "a.py").write_text("xyz")           # same size, not a key file
    assert pc._get_repo_fingerprint(two) == base
    (two / "setup.cfg").write_text("[y]")      # same size, key file
    assert pc._get_repo_fingerprint(two) != base
    (one / "a.py").write_text("abcd")
    assert pc._get_repo_fingerprint(one) != base
    (one / "a.py").write_text("abc")
    (one / "pkg" / "c.py").write_text("")
    assert pc._get_repo_fingerprint(one) != base


def test_links(tmp_path):
    outside = build(tmp_path / "outside", {"t.txt": "four", "requirements.txt": "secret"})
    root = build(tmp_path / "root", {"inner": {"t.txt": "four"}})
    (root / "linked").symlink_to(root / "inner")
    (root / "file_link").symlink_to(root / "inner" / "t.txt")
    (root / "dangling").symlink_to(tmp_path / "nothing")
    # Links that lead out of the folder are not followed: no entry, no content.
    (root / "out").symlink_to(outside)
    (root / "out_file").symlink_to(outside / "t.txt")
    (root / "up").symlink_to("/")
    (root / "requirements.txt").symlink_to(outside / "requirements.txt")
    entries = ["D:inner", "F:inner/t.txt:4", "D:linked", "F:linked/t.txt:4", "F:file_link:4"]
    assert pc._get_repo_fingerprint(root) == expected_fingerprint(entries)
    # The root given as a link is resolved first.
    (tmp_path / "root_link").symlink_to(root)
    assert pc._get_repo_fingerprint(tmp_path / "root_link") == expected_fingerprint(entries)
    assert pc.get_customer_project_context(str(root)).fingerprint == expected_fingerprint(entries)


def test_a_huge_key_file_is_hashed_without_holding_it(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    size = 768 << 20
    with open(root / "requirements.txt", "wb") as f:
        f.truncate(size)                        # sparse: no disk space used
    expected = hashlib.sha256(b"F:requirements.txt:%d" % size + b"CONTENT:requirements.txt:")
    block = bytes(1 << 20)
    for _ in range(size >> 20):
        expected.update(block)
    out = check_python("""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))
        from kestrix.common import project_context as pc
        print(pc._get_repo_fingerprint(sys.argv[1]))
    """, root, timeout=300)
    assert out == [expected.hexdigest()[:32]]


def test_key_files_are_hashed_in_pieces(tmp_path):
    big = bytes(range(256)) * (5 * 4096 + 7)   # several read pieces, not a whole number of them
    root = build(tmp_path / "root", {"requirements.txt": big, "setup.cfg": b""})
    assert pc._get_repo_fingerprint(root) == expected_fingerprint(
        ["F:requirements.txt:%d" % len(big), "F:setup.cfg:0"], [("requirements.txt", big), ("setup.cfg", b"")])


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind the superuser")
def test_unreadable_parts(tmp_path):
    root = build(tmp_path / "root", {"closed": {"inside.txt": "x"}, "setup.py": "abc"})
    (root / "closed").chmod(0)
    (root / "setup.py").chmod(0)
    try:
        entries = ["D:closed", "F:setup.py:3"]
        assert pc._get_repo_fingerprint(root) == expected_fingerprint(entries)
    finally:
        (root / "closed").chmod(0o755)
        (root / "setup.py").chmod(0o644)


@pytest.mark.parametrize("kind, error", [("missing", FileNotFoundError),
                                         ("file", NotADirectoryError)])
def test_root_that_is_no_folder(tmp_path, kind, error):
    path = tmp_path / kind
    if kind == "file":
        path.write_text("x")
    with pytest.raises(error) as info:
        pc._get_repo_fingerprint(path)
    assert info.value.filename == str(path)


def test_patched_ignore_rule_is_used(tmp_path, monkeypatch):
    build(tmp_path, {"keep.py": "1", "drop.py": "2"})
    monkeypatch.setattr(pc, "_should_include_in_fingerprint", lambda path, name: name != "drop.py")
    assert pc._get_repo_fingerprint(tmp_path) == expected_fingerprint(["F:keep.py:1"])
    monkeypatch.undo()
    monkeypatch.setattr(pc, "FINGERPRINT_IGNORE_PATTERNS", frozenset({"keep.py"}))
    assert pc._get_repo_fingerprint(tmp_path) == expected_fingerprint(["F:drop.py:1"])


# --- remote URLs and identifiers -------------------------------------------

@pytest.mark.parametrize("url, normalised", [
    ("https://HOST/OWNER/REPO.git", "host/owner/repo"),
    ("git@HOST:OWNER/REPO.git", "host/owner/repo"),
    ("ssh://git@HOST/OWNER/REPO.git", "host/owner/repo"),
    ("ssh://git@HOST:2222/OWNER/REPO.git", "host/2222/owner/repo"),
    ("https://USER@HOST/OWNER/REPO", "user@host/owner/repo"),
    ("https://HOST/OWNER/REPO.git/", "host/owner/repo.git"),
    ("HTTPS://HOST/OWNER/REPO", "https://host/owner/repo"),
    ("  git://h/o/r///  ", "h/o/r"),
    ("http://https://h/R", "https://h/r"),
    ("https://h/\u00c9cole\u0130", "h/\u00e9colei\u0307"),
])
def test_normalize_remote_url(url, normalised):
    assert pc._normalize_remote_url(url) == normalised


def test_identifier_sources():
    gen = pc._generate_customer_project_id
    https = gen(remote_url="https://github.com/Owner/Repo.git")
    assert https == derived_id("git-remote:github.com/owner/repo")
    assert gen("git@GitHub.com:owner/repo.git", "fp", "/x") == https
    assert gen(remote_url="ssh://git@github.com/owner/repo") == https
    assert gen(remote_url="HTTPS://github.com/owner/repo") != https
    assert gen(remote_url="", fingerprint="abc", project_root="/x") == derived_id("fingerprint:abc")
    assert gen(None, None, "/a/b/name/") == derived_id("dirname:name")
    assert gen(project_root="/c/name") == gen(project_root="/a/b/name")
    assert gen(project_root="/") == derived_id("dirname:")


def test_random_identifier_when_nothing_given():
    first, second = pc._generate_customer_project_id(), pc._generate_customer_project_id("", "", "")
    assert first != second
    for value in (first, second):
        assert UUID_TEXT.match(value) and uuid.UUID(value).version == 4


@pytest.mark.parametrize("url, shown", [
    ("https://user:secret@host.example/o/r.git", "https://host.example/o/r.git"),
    ("https://ghp_token@github.com/o/r", "https://github.com/o/r"),
    ("ssh://git@host:22/o/r.git", "ssh://host:22/o/r.git"),
    ("http://a@b@host/x?q=1", "http://host/x?q=1"),
    ("https://host/o/r@v1", "https://host/o/r@v1"),
    ("git@host:o/r.git", "git@host:o/r.git"),
    ("/srv/git/repo.git", "/srv/git/repo.git"),
    (None, None),
])
def test_remove_url_userinfo(url, shown):
    assert pc._remove_url_userinfo(url) == shown
