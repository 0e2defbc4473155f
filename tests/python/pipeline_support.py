"""Shared pieces of the pipeline tests."""

import ctypes
import re

STAMP = re.compile(r"^\[\d\d:\d\d:\d\d\] ")


def lines_of(out):
    """Printed lines without their time stamps (a line without one is kept whole)."""
    return [STAMP.sub("", line) for line in out.splitlines()]


# The key of the thread state dict under which an open pipeline run keeps what
# a stage left for the next ({kind: (identity, objects)}).
SLOTS = "kestrix.handoff"

_thread_dict = ctypes.pythonapi.PyThreadState_GetDict
_thread_dict.restype = ctypes.c_void_p  # a borrowed reference


def thread_state():
    """The calling thread's state dict, where a pipeline run keeps what a stage left for the next."""
    return ctypes.cast(_thread_dict(), ctypes.py_object).value


class StageCall:
    """Wraps the pipeline's call of the stage `name` of `pipeline`, whose first argument, `input_name`, is its
    input path: `before(input_path, slots)` runs first; `left` records what was left for it under `kind`, `after` what
    remained after it."""

    def __init__(self, monkeypatch, pipeline, name, input_name, kind, before=None):
        self.left, self.after = None, None
        original = getattr(pipeline, name)

        def run(*args, **kwargs):
            slots = thread_state()[SLOTS]
            self.left = slots.get(kind)
            if before:
                before(args[0] if args else kwargs[input_name], slots)
            result = original(*args, **kwargs)
            self.after = dict(thread_state()[SLOTS])
            return result

        monkeypatch.setattr(pipeline, name, run)
