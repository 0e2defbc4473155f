"""`kestrix scan` run as a process on a repository holding planted credentials of
every kind (Python assignments and keywords, configuration key/values, KEY=value
lines, URLs with a password, a private-key block, token forms in prompts,
arguments, docstrings and comments, links to the kit's settings, to .git and to
an environment file, .env* files and folders): none of them appears in any file
the scan writes, in what it uploads or in what it prints."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from test_project_context_git import git, git_env  # noqa: F401  (fixture)

OPENAI = "sk-proj-" + "Pl4nted0penAiAssignKey0001xyz"
OPENAI_ARG = "sk-proj-" + "Pl4nted0penAiPositional0002xy"
OPENAI_HEADER = "sk-proj-" + "Pl4nted0penAiHeaderKey0003xyz"
KEYWORD = "py-keyword-secret-0004"
GITHUB_PROMPT = "ghp_" + "Pl4ntedPromptToken0005abcdefghijklmnop"
SLACK_DOC = "xoxb-" + "1234567890-Pl4ntedDocstring0006"
AWS_COMMENT = "AKIA" + "PL4NTEDC0MMENT07"
GOOGLE_COMMENT = "AIza" + "SyPl4ntedGoogleComment0008abcdefghi"
HUGGING_ARG = "hf_" + "Pl4ntedHuggingFaceArgument0009abcdef"
GITHUB_PAT_DOC = "github_pat_" + "11PL4NTED0010_abcdefghijklmnopqrstuvwxyz0123"
GITLAB_PROMPT = "glpat-" + "Pl4ntedGitLab0011xyzab"
PY_URL_PASSWORD = "py-url-password-0012"
README_URL_TOKEN = "readme-url-token-0013"
GIT_REMOTE_TOKEN = "git-remote-token-0014"
KEY_BODY_FILE = "MIIEpAIBAAKCAQEAPl4ntedPemFileBody0015"
KEY_BODY_LITERAL = "MIIEpAIBAAKCAQEAPl4ntedLiteralBody0016"
KEY_BODY_DOC = "MIIEpAIBAAKCAQEAPl4ntedDocstringBody0017"
KEY_BODY_COMMENT = "MIIEpAIBAAKCAQEAPl4ntedCommentBody0034"
YAML_KEY = "yaml-api-key-0018"
YAML_PASSWORD = "yaml-password-0019"
JSON_TOKEN = "json-secret-token-0020"
TOML_TOKEN = "toml-token-0021"
INI_PASSWORD = "ini-password-0022"
PROPERTIES_PASSWORD = "properties-password-0023"
SHELL_TOKEN = "shell-export-token-0024"
KEY_VALUE = "key-value-secret-0025"
KESTRIXRC_KEY = "kestrixrc-api-key-0026"
ENV_PRODUCTION = "env-production-value-0027"
ENV_PLAIN = "dot-env-value-0028"
ENVRC = "envrc-value-0029"
ENV_DASH = "env-dash-value-0030"
ENV_UNDERSCORE = "env-underscore-value-0031"
ENVS_FOLDER = "envs-folder-value-0032"
UPLOAD_KEY = "kx-upload-key-0033"

PLANTED = [v for k, v in sorted(globals().items()) if k.isupper() and isinstance(v, str) and k != "UPLOAD_KEY"]


def key_block(body):
    return f"-----BEGIN RSA PRIVATE KEY-----\n{body}\n{body[::-1]}\n-----END RSA PRIVATE KEY-----\n"


# A key block in a one-line literal, its line breaks written as escapes.
escaped_key_block = key_block(KEY_BODY_LITERAL).replace("\n", "\\n")

APP = f'''"""The assistant of the shop.

Posts to Slack with {SLACK_DOC}; the deploy key:
{key_block(KEY_BODY_DOC)}
Old token {GITHUB_PAT_DOC}.
"""
from openai import OpenAI

OPENAI_API_KEY = "{OPENAI}"
SIGNING_KEY = """{key_block(KEY_BODY_LITERAL[::-1])}"""
client = OpenAI(api_key="{KEYWORD}", base_url="https://bob:{PY_URL_PASSWORD}@llm.example.com/v1")
other = OpenAI("{OPENAI_ARG}")
SYSTEM_PROMPT = "You are helpful. Use {GITHUB_PROMPT} for GitHub and {GITLAB_PROMPT} for GitLab."


# deploy with {AWS_COMMENT} and {GOOGLE_COMMENT}
def ask(question):
    """Answers one question, signed with
{key_block(KEY_BODY_DOC)}    and posts to Slack with {SLACK_DOC}, old token {GITHUB_PAT_DOC}.
    """
    return client.chat.completions.create(
        model="gpt-4o",
        messages=[{{"role": "system", "content": SYSTEM_PROMPT}}, {{"role": "user", "content": question}}],
        extra_headers={{"Authorization": "Bearer {OPENAI_HEADER}", "X-Mirror": "{HUGGING_ARG}"}},
        extra_body={{"signature": SIGNING_KEY, "key": "{escaped_key_block}"}},
    )


# -----BEGIN OPENSSH PRIVATE KEY-----
# {KEY_BODY_COMMENT}
# -----END OPENSSH PRIVATE KEY-----
def sign(payload):
    return payload
'''

FILES = {
    "app/assistant.py": APP,
    "app/__init__.py": "",
    "README.md": f"# Shop\n\nClone with `git clone https://deploy:{README_URL_TOKEN}@git.example.com/org/shop.git`.\n",
    "keys/deploy.pem": key_block(KEY_BODY_FILE),
    "config/settings.yaml": f"service:\n  api_key: {YAML_KEY}\n  password: {YAML_PASSWORD}\n  port: 8080\n",
    "config/tokens.json": f'{{"name": "shop", "secret_token": "{JSON_TOKEN}"}}\n',
    "config/app.toml": f'[auth]\ntoken = "{TOML_TOKEN}"\n',
    "config/db.ini": f"[database]\nhost = db\npassword = {INI_PASSWORD}\n",
    "config/app.properties": f"db.user=shop\ndb.password={PROPERTIES_PASSWORD}\n",
    "scripts/deploy.sh": f"#!/bin/sh\nexport API_TOKEN={SHELL_TOKEN}\n",
    "config/service.conf": f"SERVICE_SECRET={KEY_VALUE}\n",
    ".kestrixrc": f'{{"api_key": "{KESTRIXRC_KEY}"}}\n',
    ".env.production": f"PLAIN_VALUE={ENV_PRODUCTION}\n",
    ".env": f"VALUE={ENV_PLAIN}\n",
    ".envrc": f"VALUE={ENVRC}\n",
    ".env-production": f"VALUE={ENV_DASH}\n",
    ".env_local": f"VALUE={ENV_UNDERSCORE}\n",
    ".envs/dev.env": f"VALUE={ENVS_FOLDER}\n",
}

LINKS = {"kestrix.json": ".kestrixrc", "gitmeta": ".git", "settings.cfg": ".env.production"}


def planted_repository(path):
    path.mkdir(parents=True)
    git(path, "init", "-q", "-b", "main")
    git(path, "remote", "add", "origin", f"https://ci:{GIT_REMOTE_TOKEN}@git.example.com/org/shop.git")
    for rel, text in FILES.items():
        target = path / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text, encoding="utf-8")
    for name, target in LINKS.items():
        os.symlink(target, path / name)
    git(path, "add", "app", "README.md", "config")
    git(path, "commit", "-q", "-m", "first")
    return path


@pytest.fixture
def workspace(git_env, monkeypatch):
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
    repo = planted_repository(git_env / "shop")
    work = git_env / "work"
    work.mkdir()
    return repo, work


def kestrix(cwd, *argv):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-m", "kestrix", "scan", *argv], cwd=cwd, env=env,
                         capture_output=True, timeout=300)
    return out.returncode, out.stdout, out.stderr


def leaks(data):
    """The planted secrets (and the upload key) that `data` (bytes) holds."""
    return [s for s in PLANTED + [UPLOAD_KEY] if s.encode() in data]


def written_files(repo, work):
    """Every regular file the scan wrote: the output folder and the repository's state."""
    files = [p for p in sorted(work.rglob("*")) if p.is_file() and not p.is_symlink()]
    files.append(repo / ".kestrix" / "state.json")
    return files


def check_outputs(repo, work, status, stdout, stderr):
    assert status == 0, (stdout, stderr)
    files = written_files(repo, work)
    names = {p.name for p in files}
    assert {"ast_output.jsonl", "customer_prompts.json", "gitingest_output.txt", "gitingest_metadata.json",
            "context.json", "feature.json", "scan_context.json", "state.json"} <= names
    found = {str(p): leaks(p.read_bytes()) for p in files}
    assert {p: s for p, s in found.items() if s} == {}
    assert leaks(stdout) == [] and leaks(stderr) == []
    return files


def test_the_plant_is_found_by_the_scan(workspace):
    # The repository is what the test means: its texts reach the scan's records
    # and the digest, with the secrets in their places redacted.
    repo, work = workspace
    status, stdout, stderr = kestrix(work, str(repo), "--skip-upload")
    out = work / "kestrix_output" / "scans" / "latest"
    records = (out / "ast_output.jsonl").read_text(encoding="utf-8")
    assert "You are helpful. Use [REDACTED] for GitHub and [REDACTED] for GitLab." in records
    assert "https://bob:[REDACTED]@llm.example.com/v1" in records
    assert "Bearer [REDACTED]" in records
    assert '"comments_before": ["-----BEGIN OPENSSH PRIVATE KEY-----", "[REDACTED]", ' in records
    assert "[REDACTED] and [REDACTED]" in records  # the comment above ask
    digest = (out / "gitingest_output.txt").read_text(encoding="utf-8")
    assert "password: [REDACTED]" in digest and "FILE: keys/deploy.pem" in digest
    assert all(s not in digest for s in PLANTED)


@pytest.mark.parametrize("verbose", [False, True], ids=["default", "verbose"])
def test_local_scan_keeps_every_secret(workspace, verbose):
    repo, work = workspace
    argv = [str(repo), "--skip-upload"] + (["-v"] if verbose else [])
    check_outputs(repo, work, *kestrix(work, *argv))


@pytest.mark.parametrize("verbose", [False, True], ids=["default", "verbose"])
def test_uploaded_bodies_keep_every_secret(workspace, http_server, verbose):
    repo, work = workspace
    http_server.reply(200, {"status": "received"})
    argv = [str(repo), "--api-key", UPLOAD_KEY, "--backend-url", http_server.url, "--project", "shop"]
    check_outputs(repo, work, *kestrix(work, *argv, *(["-v"] if verbose else [])))
    [request] = http_server.requests
    parts = request.multipart()
    assert {p[1] for p in parts} >= {"ast_output.jsonl", "gitingest_output.txt", "context.json"}
    assert leaks(request.body) == []
    assert [p[1] for p in parts if leaks(p[3])] == []
