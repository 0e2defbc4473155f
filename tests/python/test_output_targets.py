"""What the kit's writers do with an output path that is not a plain file: a symbolic link
is followed and the file it leads to replaced (the link stays), a FIFO or a device is
written into and stays what it was. The kit's configuration (it holds the API key) goes
into regular files only; the state file inside a scanned folder replaces whatever stands
at its place."""

import errno
import json
import os
import select
import shutil
import stat
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import merger_fixtures as fx
from kestrix.common import config
from kestrix.common import project_context as pc
from kestrix.scanner import pipeline as pl
from kestrix.scanner import run_classifier, run_merger, run_preprocessor, run_scanner

PYTHON_DIR = str(Path(__file__).resolve().parents[2] / "python")


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """One input of every writer: a small repository, its scanner output, a digest, its
    metadata document and a merged context."""
    d = tmp_path_factory.mktemp("inputs")
    (d / "repo").mkdir()
    (d / "repo" / "app.py").write_text('SYSTEM_PROMPT = "You are a helpful assistant. Answer briefly."\n')
    (d / "digest.txt").write_text(fx.DIGEST, encoding="utf-8")
    fx.write_jsonl(d / "ast.jsonl", fx.scanner_records(), [])
    run_preprocessor(str(d / "digest.txt"), str(d / "meta.json"))
    run_merger(str(d / "ast.jsonl"), str(d / "meta.json"), str(d / "context.json"))
    return d


# name of the file written, the library call that writes it
WRITERS = {
    "scanner": ("scan.jsonl", lambda i, out: run_scanner(str(i / "repo"), str(out))),
    "preprocessor": ("digest_meta.json", lambda i, out: run_preprocessor(str(i / "digest.txt"), str(out))),
    "merger": ("merged.json", lambda i, out: run_merger(str(i / "ast.jsonl"), str(i / "meta.json"), str(out))),
    "classifier": ("feature.json", lambda i, out: run_classifier(str(i / "context.json"), str(out))),
    "customer prompts": ("customer_prompts.json",
                         lambda i, out: pl.extract_customer_prompts(str(i / "ast.jsonl"), str(out.parent))),
    "digest": ("gitingest_output.txt", lambda i, out: pl._write_repository_digest(str(i / "repo"), str(out))),
}

# the same through the command lines, each run in a fresh interpreter
COMMANDS = {
    "scanner": ("scan.jsonl", lambda i, out: ["kestrix.scanner.core.ast_scanner_cli", str(i / "repo"), "-o", out]),
    "preprocessor": ("digest_meta.json", lambda i, out: ["kestrix.scanner.core.gitingest_preprocessor_cli",
                                                         "-i", str(i / "digest.txt"), "-o", out]),
    "merger": ("merged.json", lambda i, out: ["kestrix.scanner.core.merger_cli", "--ast", str(i / "ast.jsonl"),
                                              "--git", str(i / "meta.json"), "--out", out]),
    # the classifier writes feature.json beside its input
    "classifier": ("feature.json", lambda i, out: ["kestrix.scanner.core.stage1_classifier_cli",
                                                   str(Path(out).parent / "context.json")]),
}


def well_formed(name, data):
    assert data
    if name.endswith(".jsonl"):
        assert all(isinstance(json.loads(line), dict) for line in data.splitlines())
    elif name.endswith(".json"):
        json.loads(data)
    else:
        assert data.startswith(b"Directory structure:")


def null_device(path):
    """A node of the null device (character device 1, 3), made where the test wants it."""
    if os.geteuid() != 0:
        pytest.skip("device nodes can only be made by root")
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("no right to make device nodes here")


class FifoReader:
    """Reads a FIFO in a thread from before the writer opens it until the writer closes it.
    The FIFO is opened without blocking, so a writer that never opens it blocks nothing."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.data, self.done, self.stop = b"", threading.Event(), False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            # No hang-up is reported before a writer has come and gone.
            if select.select([self.fd], [], [], 0.05)[0]:
                piece = os.read(self.fd, 65536)
                if not piece:
                    break
                self.data += piece
        self.done.set()

    def result(self):
        self.done.wait(30)
        self.stop = True
        self.thread.join()
        os.close(self.fd)
        return self.data


def make_target(kind, folder, name):
    """Places `kind` at folder/name; returns what the test checks afterwards."""
    path = folder / name
    if kind == "fifo":
        os.mkfifo(path)
        return FifoReader(path)
    if kind == "device":
        null_device(path)
    elif kind == "link to file":
        (folder / "real").write_bytes(b"earlier content " * 1000)
        path.symlink_to("real")
    elif kind == "dangling link":
        (folder / "sub").mkdir()
        path.symlink_to("sub/created")
    elif kind == "link to device":
        path.symlink_to("/dev/null")
    return None


def check_target(kind, folder, name, reader):
    """The entry at folder/name is what it was, and got the content where it can be read."""
    path = folder / name
    if kind == "fifo":
        assert stat.S_ISFIFO(path.lstat().st_mode)
        well_formed(name, reader.result())
        expected = [name]
    elif kind == "device":
        st = path.lstat()
        assert stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, 3)
        expected = [name]
    elif kind == "link to file":
        assert os.readlink(path) == "real"
        well_formed(name, (folder / "real").read_bytes())
        expected = [name, "real"]
    elif kind == "dangling link":
        assert os.readlink(path) == "sub/created"
        well_formed(name, (folder / "sub" / "created").read_bytes())
        assert os.listdir(folder / "sub") == ["created"]
        expected = [name, "sub"]
    else:
        assert os.readlink(path) == "/dev/null" and stat.S_ISCHR(os.stat("/dev/null").st_mode)
        expected = [name]
    # no temporary file is left beside the target
    assert sorted(os.listdir(folder)) == sorted(expected)


KINDS = ["fifo", "device", "link to file", "dangling link", "link to device"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("writer", list(WRITERS))
def test_library_writers(inputs, tmp_path, writer, kind):
    name, write = WRITERS[writer]
    reader = make_target(kind, tmp_path, name)
    try:
        write(inputs, tmp_path / name)
    finally:
        if reader and not reader.done.is_set() and not stat.S_ISFIFO((tmp_path / name).lstat().st_mode):
            reader.result()
    check_target(kind, tmp_path, name, reader)


@pytest.mark.parametrize("make,error", [
    (lambda p: (p.symlink_to(p.name + ".b"), p.with_name(p.name + ".b").symlink_to(p.name)), "ELOOP"),
    (lambda p: p.symlink_to("/dev/full"), "ENOSPC"),
])
def test_a_target_that_cannot_take_the_output_is_a_failure(inputs, tmp_path, make, error):
    """As open() would: a loop of links and a full device fail, naming the path given."""
    out = tmp_path / "feature.json"
    make(out)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(OSError) as err:
        run_classifier(str(inputs / "context.json"), str(out))
    assert (err.value.errno, err.value.filename) == (getattr(errno, error), str(out))
    assert sorted(os.listdir(tmp_path)) == before and out.is_symlink()


@pytest.mark.parametrize("kind", ["device", "fifo", "link to file"])
@pytest.mark.parametrize("command", list(COMMANDS))
def test_command_lines(inputs, tmp_path, command, kind):
    name, args = COMMANDS[command]
    shutil.copy(inputs / "context.json", tmp_path / "context.json")
    reader = make_target(kind, tmp_path, name)
    proc = subprocess.run([sys.executable, "-m", *args(inputs, str(tmp_path / name))], cwd=tmp_path,
                          env={**os.environ, "PYTHONPATH": PYTHON_DIR}, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    (tmp_path / "context.json").unlink()
    check_target(kind, tmp_path, name, reader)


@pytest.fixture
def rc_folder(tmp_path):
    (tmp_path / "real.json").write_text('{"project_name": "old"}')
    return tmp_path


@pytest.mark.parametrize("make,saved", [
    (lambda d: (d / ".kestrixrc").symlink_to("real.json"), "real.json"),
    (lambda d: (d / ".kestrixrc").symlink_to("new.json"), "new.json"),
    (lambda d: os.mkfifo(d / ".kestrixrc"), None),
    (lambda d: (d / ".kestrixrc").symlink_to("/dev/null"), None),
])
def test_configuration_goes_into_regular_files_only(rc_folder, capsys, make, saved):
    make(rc_folder)
    path = rc_folder / ".kestrixrc"
    before = path.lstat()
    ok = config.save_config({"api_key": "kx_secret"}, path)
    out = capsys.readouterr().out
    after = path.lstat()
    assert (after.st_mode, after.st_ino) == (before.st_mode, before.st_ino)
    if saved:
        assert ok is True and out == ""
        assert json.loads((rc_folder / saved).read_text()) == {"api_key": "kx_secret"}
        assert (rc_folder / saved).stat().st_mode & 0o777 == 0o600
    else:
        # The key never goes into a FIFO or a device: one clear error, nothing written.
        assert ok is False
        assert out == f"Error: Could not save config file {path}: [Errno 22] Not a regular file: '{path}'\n"
        assert "kx_secret" not in out
    assert not [n for n in os.listdir(rc_folder) if n.endswith(".tmp")]


@pytest.mark.parametrize("make", [
    lambda p: os.mkfifo(p),
    lambda p: p.symlink_to("/dev/null"),
])
def test_state_file_place_is_replaced_whatever_stands_there(tmp_path, make):
    """A scanned repository is not vetted: a FIFO or a link planted at the state file's
    place is replaced by the state file (never written into, never waited on)."""
    state = tmp_path / ".kestrix" / "state.json"
    state.parent.mkdir()
    make(state)
    pc.update_scan_state(tmp_path, "v1")
    assert stat.S_ISREG(state.lstat().st_mode)
    assert json.loads(state.read_text())["last_scan_id"] == "v1"
