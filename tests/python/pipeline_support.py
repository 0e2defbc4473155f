"""Shared pieces of the pipeline tests."""

import re

STAMP = re.compile(r"^\[\d\d:\d\d:\d\d\] ")


def lines_of(out):
    """Printed lines without their time stamps (a line without one is kept whole)."""
    return [STAMP.sub("", line) for line in out.splitlines()]
