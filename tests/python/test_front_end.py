"""The `kestrix` front end run as a process: Ctrl-C during a scan, the `init`
command, and output streams whose encoding cannot show the kit's symbols."""

import json
import os
import select
import signal
import stat
import subprocess
import sys
import time

import pytest

from kestrix.common import config
from scan_support import git_env, make_repository  # noqa: F401  (fixture)

KEY = config.API_KEY_PREFIX + "Zq7xK2mP9wLr4T"

# The front end with a local pipeline that writes one file, tells the test it
# runs (the file named by the first argument), then waits to be interrupted.
SLOW_SCAN = r"""
import signal, sys, time, types
from pathlib import Path

signal.signal(signal.SIGINT, signal.default_int_handler)


def run_local_pipeline(repo_path, output_dir, verbose=False):
    Path(output_dir, "ast_output.jsonl").write_text("{}\n")
    Path(marker).write_text("running")
    time.sleep(300)


module = types.ModuleType("kestrix.scanner.pipeline")
module.run_local_pipeline = run_local_pipeline
sys.modules["kestrix.scanner.pipeline"] = module
marker = sys.argv.pop(1)
from kestrix.cli import run

run()
"""


@pytest.fixture
def workspace(git_env):
    """A small repository and an empty working folder beside it."""
    work = git_env / "work"
    work.mkdir()
    return make_repository(git_env / "repo"), work


def environment(**changes):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for name in ("PYTHONIOENCODING", "PYTHONUTF8", "LC_ALL", "LANG", "LC_CTYPE"):
        env.pop(name, None)
    env.update(changes)
    return env


def kestrix(cwd, *argv, stdin=None, **env):
    """Runs `python -m kestrix`; returns (exit status, stdout bytes, stderr bytes)."""
    out = subprocess.run([sys.executable, "-m", "kestrix", *argv], cwd=cwd, env=environment(**env),
                         input=stdin, capture_output=True, timeout=300)
    return out.returncode, out.stdout, out.stderr


# --- Ctrl-C ---------------------------------------------------------------------

def test_interrupted_scan_prints_one_line_and_releases_the_lock(workspace):
    repo, work = workspace
    marker = work.parent / "running"
    proc = subprocess.Popen([sys.executable, "-c", SLOW_SCAN, str(marker), "scan", str(repo), "--skip-upload"],
                            cwd=work, env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            encoding="utf-8")
    try:
        deadline = time.monotonic() + 120
        while not marker.exists() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert marker.exists(), proc.communicate(timeout=60)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130, (out, err)
    assert out.splitlines() == [f"\U0001F50D Scanning {repo}...", "\u274C Interrupted"]
    assert "Traceback" not in err and "KeyboardInterrupt" not in err

    # The lock went with the process: the next scan into the folder runs.
    status, stdout, stderr = kestrix(work, "scan", str(repo), "--skip-upload")
    assert status == 0, (stdout, stderr)
    assert stdout.decode().splitlines()[1].startswith("\u2705 Scan completed: repo_")


# --- init ---------------------------------------------------------------------

def saved(path):
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    return json.loads(path.read_text())


def test_init_with_the_key_as_option(workspace):
    _, work = workspace
    status, out, err = kestrix(work, "init", "--api-key", KEY)
    rc = work / ".kestrixrc"
    assert (status, out.decode(), err) == (0, f"\u2705 API key saved to {rc}\n", b"")
    assert saved(rc) == {"api_key": KEY}


def test_init_keeps_the_other_settings_of_the_nearest_file(workspace):
    _, work = workspace
    rc = work / ".kestrixrc"
    rc.write_text(json.dumps({"project_name": "shop", "api_key": "kx_old", "scan_output_dir": "out"}))
    rc.chmod(0o644)
    sub = work / "sub"
    sub.mkdir()
    status, out, _ = kestrix(sub, "init", "--api-key", f"  {KEY}\n")
    assert (status, out.decode()) == (0, f"\u2705 API key saved to {rc}\n")
    assert saved(rc) == {"project_name": "shop", "api_key": KEY, "scan_output_dir": "out"}
    assert not (sub / ".kestrixrc").exists()


def read_until(fd, wanted, deadline):
    """What the terminal `fd` shows until `wanted` appears or the other side closes."""
    seen = b""
    while wanted not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if not ready:
            continue
        try:
            piece = os.read(fd, 4096)
        except OSError:  # the other side closed
            break
        if not piece:
            break
        seen += piece
    return seen


def test_init_asks_for_the_key_without_echo(workspace):
    _, work = workspace
    master, slave = os.openpty()
    # A session of its own: the only terminal the command has is this one.
    proc = subprocess.Popen([sys.executable, "-m", "kestrix", "init"], cwd=work, env=environment(),
                            stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    try:
        deadline = time.monotonic() + 120
        shown = read_until(master, b"API key: ", deadline)
        assert shown.endswith(b"API key: ")
        os.write(master, KEY.encode() + b"\n")
        shown += read_until(master, b"saved to", deadline)
        shown += read_until(master, b"\n", deadline)
        assert proc.wait(timeout=120) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    assert KEY.encode() not in shown
    assert f"\u2705 API key saved to {work / '.kestrixrc'}".encode() in shown
    assert saved(work / ".kestrixrc") == {"api_key": KEY}


@pytest.mark.parametrize("typed", [KEY + "\n", KEY])
def test_init_reads_the_key_from_standard_input_without_a_terminal(workspace, typed):
    _, work = workspace
    status, out, err = kestrix(work, "init", stdin=typed.encode())
    assert status == 0 and KEY.encode() not in out + err
    assert saved(work / ".kestrixrc") == {"api_key": KEY}


@pytest.mark.parametrize("key, why", [
    ("sk-Zq7xK2mP9wLr4T", "it must start with 'kx_'"),
    ("kx_short", "it must be 11 to 256 characters long"),
    ("kx_" + "a" * 254, "it must be 11 to 256 characters long"),
    ("kx_Zq7x K2mP9wLr4T", "it may hold only visible ASCII characters (no spaces or control characters)"),
    ("kx_Zq7x\x1bK2mP9wLr4T", "it may hold only visible ASCII characters (no spaces or control characters)"),
    ("kx_Zq7x\u00e9K2mP9wLr4T", "it may hold only visible ASCII characters (no spaces or control characters)"),
])
def test_init_refuses_a_malformed_key(workspace, key, why):
    _, work = workspace
    for argv, stdin in ((["--api-key", key], None), ([], key.encode() + b"\n")):
        status, out, err = kestrix(work, "init", *argv, stdin=stdin)
        assert (status, out.decode(), err) == (1, f"\u274C Invalid API key: {why}\n", b"")
        assert not (work / ".kestrixrc").exists()


@pytest.mark.parametrize("argv, stdin, line", [
    ([], b"", "\u274C No API key given. Use --api-key or type the key when asked"),
    ([], b"kx_\xff\xfe" + b"a" * 12 + b"\n",
     "\u274C Invalid API key: it may hold only visible ASCII characters (no spaces or control characters)"),
])
def test_init_without_a_usable_key(workspace, argv, stdin, line):
    _, work = workspace
    status, out, err = kestrix(work, "init", *argv, stdin=stdin, PYTHONIOENCODING="ascii")
    assert (status, out.decode(), err) == (1, line.replace("\u274C", "?") + "\n", b"")


def test_init_leaves_an_unreadable_file_alone(workspace):
    _, work = workspace
    rc = work / ".kestrixrc"
    for content in ("{broken", "[1, 2]"):
        rc.write_text(content)
        status, out, _ = kestrix(work, "init", "--api-key", KEY)
        lines = out.decode().splitlines()
        assert status == 1 and len(lines) == 1 and lines[0].startswith(f"\u274C ")
        assert str(rc) in lines[0] and KEY not in lines[0]
        assert rc.read_text() == content


def test_scan_after_init_uses_the_key(workspace, http_server):
    repo, work = workspace
    assert kestrix(work, "init", "--api-key", KEY)[0] == 0
    http_server.reply(200, {"ok": True})
    status, out, err = kestrix(work, "scan", str(repo), "--backend-url", http_server.url)
    assert status == 0, (out, err)
    assert http_server.requests[0].headers["authorization"] == "Bearer " + KEY
    assert KEY.encode() not in out + err


# --- output encodings -----------------------------------------------------------

# The environment, and what the symbols and the "\u00e9" of a folder name become.
ENCODINGS = [
    ({"PYTHONIOENCODING": "ascii"}, "?", "?"),
    ({"LC_ALL": "C", "PYTHONUTF8": "0"}, "?", "??"),  # ASCII, the name's two bytes undecodable
    ({"LC_ALL": "C"}, None, "\u00e9"),  # the interpreter's UTF-8 mode: nothing to replace
]


@pytest.mark.parametrize("env, symbol, letter", ENCODINGS)
def test_output_that_cannot_show_the_symbols(workspace, env, symbol, letter):
    repo, work = workspace
    named = repo.rename(repo.parent / "caf\u00e9")
    status, out, err = kestrix(work, "scan", str(named), "--skip-upload", **env)
    assert status == 0, (out, err)
    lines = out.decode("utf-8").splitlines()
    shown = str(named).replace("\u00e9", letter)
    assert lines[0] == f"{symbol or chr(0x1F50D)} Scanning {shown}..."
    assert lines[1].startswith(f"{symbol or chr(0x2705)} Scan completed: caf{letter}_")
    assert b"Traceback" not in err and b"Logging error" not in err
    assert b"- INFO - Starting GLOBAL multi-file scan of: " in err

    status, out, err = kestrix(work, "scan", str(work / "missing"), "--skip-upload", **env)
    assert (status, out.decode("utf-8").splitlines()[-1]) == (
        1, f"{symbol or chr(0x274C)} Scan error: Repository path does not exist: {work / 'missing'}")
    assert b"Traceback" not in err
