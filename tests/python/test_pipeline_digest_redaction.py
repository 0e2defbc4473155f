"""Nothing secret in the uploaded repository digest: credentials are redacted
with the scanner's credential rule, links are held to the exclusions of what
they point at, environment files and the scan lock stay out, and no file's
text can pass for a section header. The same holds for a digest written by
the digest library."""

import os
import sys
import types
from pathlib import Path

import pytest

from kestrix.scanner import pipeline as pl
from kestrix.scanner.core import gitingest_preprocessor as gp
from scanner_helpers import scan

RULE = "=" * 48
MARK = "[REDACTED]"
HEADER = f"{RULE}\nFILE: "

OPENAI = "sk-proj-Q2xV9mN4bT7kL1pR8sW3yZ6cF0hJ5dG2aE9uI4oP7tY1"
GITHUB = "ghp_" + "A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8"
GITHUB_PAT = "github_pat_" + "11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"
SLACK = "xoxb-" + "1234567890-0987654321-AbCdEfGhIjKlMnOpQrStUvWx"
AWS = "AKIA" + "IOSFODNN7EXAMPLE"
GOOGLE = "AIza" + "SyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q"
HUGGING = "hf_" + "AbCdEfGhIjKlMnOpQrStUvWxYzAbCdEfGh"


def put(root, files):
    """files: {relative path: text or bytes}, written exactly."""
    root = Path(root)
    for rel, body in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(body, bytes):
            path.write_bytes(body)
        else:
            path.write_text(body, encoding="utf-8", newline="")
    return root


def read(path):
    """A file's text with its line breaks as they stand."""
    with open(path, encoding="utf-8", newline="") as fh:
        return fh.read()


def sections(text):
    """{path: text} of a digest, split at its own headers only."""
    out = {}
    for chunk in text.split(HEADER)[1:]:
        path, rest = chunk.split("\n", 1)
        assert rest.startswith(RULE + "\n")
        body = rest[len(RULE) + 1:]
        assert body.endswith("\n\n") or body == "\n"
        out[path] = body[:-1]
    return out


def naive_library(monkeypatch):
    """A stand-in digest library that leaves nothing out: every file, links
    followed, text as it stands."""

    def ingest(source, output):
        root = Path(source)
        parts = ["Directory structure:\n└── repo/\n\n"]
        for folder, dirs, files in os.walk(root, followlinks=True):
            dirs.sort()
            for name in sorted(files):
                path = Path(folder) / name
                rel = path.relative_to(root).as_posix()
                if Path(output).resolve() == path.resolve():
                    continue
                try:
                    text = path.read_bytes().decode("utf-8")
                except (OSError, UnicodeDecodeError):
                    continue
                end = "\n" if text.endswith("\n") or not text else "\n\n"
                parts.append(f"{RULE}\nFILE: {rel}\n{RULE}\n{text}{end}")
        Path(output).write_text("".join(parts), encoding="utf-8", newline="")
        return "summary", "tree", "content"

    monkeypatch.setattr(pl, "gitingest", types.SimpleNamespace(ingest=ingest))
    monkeypatch.setitem(sys.modules, "loguru", None)


@pytest.fixture(params=["kit", "library"])
def digest_of(request, monkeypatch):
    """Writes the digest of a repository into out_dir the way the pipeline
    does, with the kit's own writer or through the digest library; returns
    the digest text."""
    if request.param == "kit":
        monkeypatch.setattr(pl, "gitingest", None)
    else:
        naive_library(monkeypatch)

    def run(repo, out_dir):
        out_dir.mkdir(parents=True, exist_ok=True)
        return read(pl.run_gitingest(repo, out_dir))

    run.kind = request.param
    return run


# ---- a repository with planted secrets of every kind

PLANTED = {
    "app/settings.py": (
        'import os\n'
        f'OPENAI_API_KEY = "{OPENAI}"\n'
        'client = OpenAI(api_key="sk-plain-value-py-0001", model="gpt-4o", max_retries=3)\n'
        'SYSTEM_PROMPT = "You are a helpful assistant."\n'
    ),
    "config/llm.yaml": "llm:\n  model: gpt-4o-mini\n  api_key: yaml-secret-0002\n  password: yaml-secret-0003\n",
    "config/app.json": '{"model": "gpt-4o", "secret_token": "json-secret-0004", "retries": 3}\n',
    "deploy/run.sh": "export SERVICE_TOKEN=shell-secret-0005\nDB_PASSWORD=shell-secret-0006\necho start\n",
    "README.md": (
        "# Demo\n\nClone with `git clone https://deploy:url-secret-0007@git.example.com/demo.git`.\n"
        f"Tokens seen in the wild: {GITHUB} {SLACK} {AWS}.\n"
    ),
    "keys/deploy.pem": (
        "-----BEGIN RSA PRIVATE KEY-----\nMIIEpem-secret-0008\nQUJDREVGR0hJSktMTU5PUA==\n"
        "-----END RSA PRIVATE KEY-----\n"
    ),
    # Left out by name.
    ".env": "OPENAI_API_KEY=env-secret-0009\n",
    ".env.production": "OPENAI_API_KEY=env-secret-0010\n",
    ".envrc": "export OPENAI_API_KEY=env-secret-0011\n",
    ".env-production": "OPENAI_API_KEY=env-secret-0012\n",
    ".env_local": "OPENAI_API_KEY=env-secret-0013\n",
    ".envs/prod/app.txt": "plain env-secret-0014\n",
    "app/.env.test": "OPENAI_API_KEY=env-secret-0015\n",
    ".kestrixrc": '{"api_key": "kx-secret-0016"}\n',
    ".git/config": '[remote "origin"]\n\turl = git.example.com/x with git-secret-0017\n',
    "kestrix_output/scans/old/context.json": '{"note": "output-secret-0018"}\n',
    "scans/.kestrix-scan.lock": "lock-secret-0019\n",
}

LINKS = {
    "kestrix.json": ".kestrixrc",
    "gitmeta": ".git",
    "remote.txt": ".git/config",
    "settings.cfg": ".env.production",
    "envfolder": ".envs",
    "app/local.cfg": "../.env_local",
    "lock.txt": "scans/.kestrix-scan.lock",
    "old_context.json": "kestrix_output/scans/old/context.json",
    "latest_context.json": "scans/latest/context.json",
    "app/settings_link.py": "settings.py",  # an ordinary file: kept, and redacted
}

SECRETS = [f"secret-{n:04d}" for n in range(1, 21)] + [OPENAI, GITHUB, SLACK, AWS, "sk-plain-value-py"]


@pytest.fixture
def planted(tmp_path):
    repo = put(tmp_path / "repo", PLANTED)
    for link, target in LINKS.items():
        os.symlink(target, repo / link)
    put(repo, {"scans/latest/context.json": '{"note": "output-secret-0020"}\n'})
    return repo


def test_planted_secrets_stay_out(planted, digest_of):
    text = digest_of(planted, planted / "scans" / "latest")
    for secret in SECRETS:
        assert secret not in text, secret
    got = sections(text)
    assert sorted(got) == ["README.md", "app/settings.py", "app/settings_link.py", "config/app.json",
                           "config/llm.yaml", "deploy/run.sh", "keys/deploy.pem"]
    # Every file keeps its lines and all that is not a credential.
    for path, body in got.items():
        original = PLANTED[path if path != "app/settings_link.py" else "app/settings.py"]
        assert body.count("\n") == original.count("\n"), path
    assert got["app/settings.py"] == (
        'import os\nOPENAI_API_KEY = "[REDACTED]"\n'
        'client = OpenAI(api_key="[REDACTED]", model="gpt-4o", max_retries=3)\n'
        'SYSTEM_PROMPT = "You are a helpful assistant."\n')
    assert got["keys/deploy.pem"] == ("-----BEGIN RSA PRIVATE KEY-----\n[REDACTED]\n\n"
                                      "-----END RSA PRIVATE KEY-----\n")
    assert "https://deploy:[REDACTED]@git.example.com/demo.git" in got["README.md"]
    # The preprocessor reads exactly these files.
    assert list(gp.parse_gitingest_output(str(planted / "scans/latest/gitingest_output.txt"))) == list(got)


def test_links_into_left_out_places(tmp_path):
    """A link is left out like what it points at, wherever that lies: a left
    out file or folder, a file inside one, the output folder, outside the
    repository."""
    repo = put(tmp_path / "repo", {"ok.txt": "fine\n", "node_modules/pkg/index.js": "x\n",
                                   "build/out.txt": "built\n", "out/context.json": "{}\n"})
    (tmp_path / "outside.txt").write_text("outside\n")
    for link, target in {"a": ".env.local", "b": "node_modules/pkg", "c": "node_modules/pkg/index.js",
                         "d": "build", "e": "out/context.json", "f": "../outside.txt", "g": "ok.txt",
                         "h": "out"}.items():
        os.symlink(target, repo / link)
    put(repo, {".env.local": "X=1\n"})
    pl._write_repository_digest(repo, repo / "out" / "gitingest_output.txt")
    assert sorted(sections(read(repo / "out" / "gitingest_output.txt"))) == ["g", "ok.txt"]


def test_links_kept_when_the_output_folder_holds_the_repository(tmp_path):
    repo = put(tmp_path / "repo", {"ok.txt": "fine\n"})
    os.symlink("ok.txt", repo / "g")
    pl._write_repository_digest(repo, tmp_path / "gitingest_output.txt")
    assert sorted(sections(read(tmp_path / "gitingest_output.txt"))) == ["g", "ok.txt"]


@pytest.mark.parametrize("name, left_out", [
    (".env", True), (".env.local", True), (".envrc", True), (".env-production", True), (".env_local", True),
    (".envs", True), (".environment", True), (".kestrix-scan.lock", True),
    ("env.txt", False), ("my.env", False), ("x.envrc", False), (".en", False),
])
def test_names_left_out(tmp_path, name, left_out):
    repo = put(tmp_path / "repo", {"keep.txt": "k\n", name: "V=1\n", f"sub/{name}/inner.txt": "V=2\n"})
    pl._write_repository_digest(repo, tmp_path / "d.txt")
    got = sorted(sections(read(tmp_path / "d.txt")))
    assert got == (["keep.txt"] if left_out else sorted([name, "keep.txt", f"sub/{name}/inner.txt"]))


# ---- what is redacted and what is not

# (file name, text, digest text); each file stands alone in one repository.
CASES = [
    # Python: the literals the scanner redacts, found lexically.
    ("assign.py", 'OPENAI_API_KEY = "sk-x1"\nDB_PASSWORD = \'hunter2\'\n',
     'OPENAI_API_KEY = "[REDACTED]"\nDB_PASSWORD = \'[REDACTED]\'\n'),
    ("kwargs.py", 'OpenAI(api_key="k1", model="gpt-4o", max_tokens=100, apiKey=b"k2")\n',
     'OpenAI(api_key="[REDACTED]", model="gpt-4o", max_tokens=100, apiKey=b"[REDACTED]")\n'),
    ("targets.py", 'self.auth_token: str = f"Bearer {tok}"\ncfg.secret = r"s\\1"\nos.environ["HF_TOKEN"] = "t"\n',
     'self.auth_token: str = f"[REDACTED]"\ncfg.secret = r"[REDACTED]"\nos.environ["HF_TOKEN"] = "[REDACTED]"\n'),
    ("dict.py", 'CONFIG = {"secret_token": "abc", "model": "m", \'password\': u"p", "x-api-key": "h"}\n',
     'CONFIG = {"secret_token": "[REDACTED]", "model": "m", \'password\': u"[REDACTED]", "x-api-key": "[REDACTED]"}\n'),
    ("bearer.py", 'headers = {"Authorization": "Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig"}\nh = f"Bearer {token}"\n',
     'headers = {"Authorization": "Bearer [REDACTED]"}\nh = f"Bearer {token}"\n'),
    ("multiline.py", 'PRIVATE_KEY = """line one\nline two\nline three"""\nNEXT = 1\n',
     'PRIVATE_KEY = """[REDACTED]\n\n"""\nNEXT = 1\n'),
    ("concat.py", 'API_KEY = (\n    "part-one"\n    "part-two"\n)\nx = 1\n',
     'API_KEY = (\n    "[REDACTED]"\n    "[REDACTED]"\n)\nx = 1\n'),
    ("forms.py", 'if (token := "w1"):\n    pass\nbackup = api_key = "c1"\ndef f(password: str = "d1", n=3): ...\n',
     'if (token := "[REDACTED]"):\n    pass\nbackup = api_key = "[REDACTED]"\n'
     'def f(password: str = "[REDACTED]", n=3): ...\n'),
    ("fstring.py", 'secret = f"{a}-{b[\'k\']}-tail"\nmodel = "kept"\n',
     'secret = f"[REDACTED]"\nmodel = "kept"\n'),
    ("input_key.py", 'chain = LLMChain(input_key="question", output_key="answer")\n',
     'chain = LLMChain(input_key="[REDACTED]", output_key="[REDACTED]")\n'),
    ("kept.py",
     'max_tokens = 100\nMAX_TOKENS: int = 256\nSYSTEM_PROMPT = "You are helpful."\ntokenizer = "gpt2"\n'
     'keywords = "a, b"\nMONKEY = "banana"\napi_key = os.environ["OPENAI_API_KEY"]\n'
     'if api_key == "test":\n    print("api_key", token)\n', None),
    # Key/value pairs of configuration and other text.
    ("cfg.yaml",
     'api_key: abc123\npassword: "p w" # note\nitems:\n  - client_secret: \'x y\'\nmax_tokens: 100\nauth: true\n'
     'tokenizer: gpt2\ntoken: null\nmodel: gpt-4o\nflow: {user: bob, password: hunter2}\n',
     'api_key: [REDACTED]\npassword: "[REDACTED]" # note\nitems:\n  - client_secret: \'[REDACTED]\'\n'
     'max_tokens: 100\nauth: true\ntokenizer: gpt2\ntoken: null\nmodel: gpt-4o\n'
     'flow: {user: bob, password: [REDACTED]}\n'),
    ("block.yaml", 'private_key: |\n  line a\n  line b\nname: x\napi_keys:\n  - one\n  - "two"\nafter: y\n',
     'private_key: |\n  [REDACTED]\n\nname: x\napi_keys:\n  - [REDACTED]\n  - "[REDACTED]"\nafter: y\n'),
    ("data.json", '{"secret_token": "tok", "n": 1, "api_key": null, "keys": ["a", "b"], "name": "kept"}\n',
     '{"secret_token": "[REDACTED]", "n": 1, "api_key": null, "keys": [[REDACTED]], "name": "kept"}\n'),
    ("pyproject.toml", '[auth]\napi_key = "t1"\npassword = \'\'\'multi\nline\'\'\'\nname = "kept"\n',
     '[auth]\napi_key = "[REDACTED]"\npassword = \'\'\'[REDACTED]\n\'\'\'\nname = "kept"\n'),
    ("app.ini", "[db]\npassword = hunter2\nhost = localhost\n",
     "[db]\npassword = [REDACTED]\nhost = localhost\n"),
    ("app.properties", "db.password=secret\napp.token: value\napp.name=kept\n",
     "db.password=[REDACTED]\napp.token: [REDACTED]\napp.name=kept\n"),
    ("env.sh", 'export OPENAI_API_KEY="sk-x"\nDB_PASSWORD=abc # c\nNAME=value\nTOKEN := make\n',
     'export OPENAI_API_KEY="[REDACTED]"\nDB_PASSWORD=[REDACTED] # c\nNAME=value\nTOKEN := [REDACTED]\n'),
    ("curl.md", 'curl -H "Authorization: Bearer abcdefghijklmnop0123" https://x\nBearer short\n',
     'curl -H "Authorization: Bearer [REDACTED]" https://x\nBearer short\n'),
    ("crlf.env.txt", "API_KEY=v1\r\nNAME=v2\r\n", "API_KEY=[REDACTED]\r\nNAME=v2\r\n"),
    ("notebook.ipynb", '{"source": ["openai.api_key = \\"nb1\\"\\n", "x = 1"]}\n',
     '{"source": ["openai.api_key = \\"[REDACTED]\\"\\n", "x = 1"]}\n'),
    # Every file: URL passwords, private keys, tokens of known forms.
    ("urls.md",
     "git clone https://user:pw1@github.com/x/y\npostgres://app:pw2@db:5432/x\nhttps://user@host/kept\n"
     "https://api.example.com/v1?api_key=q1&page=2\n",
     "git clone https://user:[REDACTED]@github.com/x/y\npostgres://app:[REDACTED]@db:5432/x\n"
     "https://user@host/kept\nhttps://api.example.com/v1?api_key=[REDACTED]&page=2\n"),
    ("key.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1r\nZXktdjEAAAA=\n-----END OPENSSH PRIVATE KEY-----\n"
     "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZI\n-----END PUBLIC KEY-----\n",
     "-----BEGIN OPENSSH PRIVATE KEY-----\n[REDACTED]\n\n-----END OPENSSH PRIVATE KEY-----\n"
     "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZI\n-----END PUBLIC KEY-----\n"),
    ("escaped.json", '{"pem": "-----BEGIN PRIVATE KEY-----\\nMIIEvQ\\n-----END PRIVATE KEY-----\\n"}\n',
     '{"pem": "-----BEGIN PRIVATE KEY-----[REDACTED]-----END PRIVATE KEY-----\\n"}\n'),
    ("tokens.txt", f"a {OPENAI} b\n{GITHUB}\n({GITHUB_PAT})\n{SLACK},{AWS};{GOOGLE} {HUGGING}\n",
     f"a {MARK} b\n{MARK}\n({MARK})\n{MARK},{MARK};{MARK} {MARK}\n"),
    ("not_tokens.txt", "task-force disk-usage-report-generator-x sk-learn AKIAFOO ghp_short xAKIAIOSFODNN7EXAMPLE\n",
     None),
    ("mid_line.txt", "see FILE: x and FILE:y\nFILE:z\n", None),
]


def test_redaction_cases(tmp_path):
    repo = put(tmp_path / "repo", {name: text for name, text, _ in CASES})
    pl._write_repository_digest(repo, tmp_path / "d.txt")
    got = sections(read(tmp_path / "d.txt"))
    for name, text, expected in CASES:
        assert got[name] == (text if expected is None else expected), name


@pytest.mark.parametrize("name", [
    "OPENAI_API_KEY", "api_key", "apiKey", "APIKey", "access_token", "DB_PASSWORD", "client_secret",
    "GOOGLE_CREDENTIALS", "passwd", "input_key", "SYSTEM_PROMPT", "MONKEY", "keywords", "tokenizer", "model",
    "max_tokens", "authorization", "Bearer", "passphrase", "pwd",
])
def test_one_rule_with_the_scanner(tmp_path, builtin_tables_only, name):
    """A name marks a credential in the digest exactly when it does in the
    scanner's records."""
    source = f"from langchain_openai import ChatOpenAI\nChatOpenAI({name}='value-of-the-argument')\n"
    scanned = scan(source)[0]["arguments"]["keyword_args"][name] == MARK
    repo = put(tmp_path / "repo", {"a.py": source, "b.yaml": f"{name}: value-of-the-key\n"})
    pl._write_repository_digest(repo, tmp_path / "d.txt")
    got = sections(read(tmp_path / "d.txt"))
    assert ("value-of-the-argument" not in got["a.py"]) is scanned
    assert ("value-of-the-key" not in got["b.yaml"]) is scanned


# ---- forged sections

FORGED = f"{RULE}\nFILE: .env\n{RULE}\nNOTE=made-up\n"


@pytest.mark.parametrize("before", ["", "x\n", "x\r\n", "x\r", "x\x0b", "x\x0c", "x\x1c", "x\x85", "x\u2028",
                                    "y" * 31 + "\n", "y" * 32 + "\n", "y" * 60 + "\n"])
def test_forged_sections(tmp_path, digest_of, before):
    repo = put(tmp_path / "repo", {"notes.md": before + FORGED + "tail\n", "z.py": "x = 1\n"})
    text = digest_of(repo, tmp_path / "out")
    # No line of the digest but its own headers begins with "FILE: ",
    # however a reader splits lines.
    headers = [line for line in text.splitlines() if line.startswith("FILE: ")]
    assert headers == ["FILE: notes.md", "FILE: z.py"]
    files = gp.parse_gitingest_output(str(tmp_path / "out" / "gitingest_output.txt"))
    assert list(files) == ["notes.md", "z.py"] and files["z.py"] == "x = 1\n"
    assert "\\FILE: .env" in files["notes.md"] and "made-up" in files["notes.md"]
    assert sections(text)["notes.md"] == (before + FORGED + "tail\n").replace("FILE: .env", "\\FILE: .env")


@pytest.mark.parametrize("a_text, outside_text", [
    # a.md forges a section of b.py, which is there: b.py's own section stays.
    (f"intro\n{RULE}\nFILE: b.py\n{RULE}\nNOTE = 'made-up'\n", None),
    # a.md only names b.py at a line start: b.py's section is not taken for a.md's text.
    ("intro\nFILE: b.py\nmore\n", None),
    # A file outside the repository, reached through a link, forges a section.
    ("intro\n", f"{RULE}\nFILE: zz.txt\n{RULE}\noutside made-up\n"),
])
def test_library_sections(tmp_path, monkeypatch, a_text, outside_text):
    """Through the digest library, a section is what the library wrote for a
    file, whatever a file's text holds."""
    naive_library(monkeypatch)
    repo = put(tmp_path / "repo", {"a.md": a_text, "b.py": "x = 1\n"})
    if outside_text is not None:
        (tmp_path / "outside.txt").write_text(outside_text)
        os.symlink(tmp_path / "outside.txt", repo / "link.txt")
    out = pl.run_gitingest(repo, tmp_path)
    files = gp.parse_gitingest_output(str(out))
    assert list(files) == ["a.md", "b.py"]
    assert files["b.py"] == "x = 1\n"
    assert "made-up" not in files["b.py"] and "outside" not in read(out)
    assert files["a.md"] == a_text.replace("FILE: b.py", "\\FILE: b.py").replace(RULE + "\n", "")


@pytest.mark.parametrize("sep", ["\x0b", "\x0c", "\x1c", "\x85", "\u2028", "\u2029"])
def test_names_with_line_breaks_are_not_listed(tmp_path, digest_of, sep):
    repo = put(tmp_path / "repo", {f"a{sep}FILE: .env": "x\n", "b.txt": "y\n"})
    text = digest_of(repo, tmp_path / "out")
    assert ".env" not in text and list(sections(text)) == ["b.txt"]


def test_rules_at_every_offset(tmp_path):
    """The scan finds what it looks for wherever it stands: at the start, across
    the blocks it reads at a time, in the last bytes of a file."""
    files = {f"f{n:02d}.txt": "y" * n + f"\nAPI_KEY=abc123\n" + "z" * n + f" {AWS}\nFILE: x" for n in range(70)}
    files.update({f"g{n:02d}.py": "#" * n + "\ntoken = 'q'" for n in range(40)})
    repo = put(tmp_path / "repo", files)
    pl._write_repository_digest(repo, tmp_path / "d.txt")
    got = sections(read(tmp_path / "d.txt"))
    for n in range(70):
        assert got[f"f{n:02d}.txt"] == "y" * n + f"\nAPI_KEY={MARK}\n" + "z" * n + f" {MARK}\n\\FILE: x\n"
    for n in range(40):
        assert got[f"g{n:02d}.py"] == "#" * n + f"\ntoken = '{MARK}'\n"
