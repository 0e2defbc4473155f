"""Running a piece of code in a fresh interpreter, for cases that could crash
the interpreter or block forever."""

import os
import subprocess
import sys
import textwrap

import kestrix

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(kestrix.__file__)))


def run_python(code, *args, timeout=60, cwd=None, env=None):
    """Runs `code` with the interpreter that runs the tests (sys.executable) and the
    kit on the path; returns the finished process (a crash shows as a negative
    return code)."""
    full_env = dict(os.environ if env is None else env, PYTHONPATH=PYTHON_DIR)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, cwd=cwd, env=full_env)


def check_python(code, *args, **kwargs):
    """As run_python, but the run must end normally; returns its output lines."""
    proc = run_python(code, *args, **kwargs)
    assert proc.returncode == 0, "exit %s\n%s\n%s" % (proc.returncode, proc.stdout[-3000:], proc.stderr[-3000:])
    return proc.stdout.splitlines()
