"""Builds the kit's extension modules with CMake for `pip install .`.

Every folder under src/ that declares a module with kestrix_add_module becomes one
extension of the package. The modules are built by the same incremental build as
the tests use (into python/kestrix/), so an installation after a build only copies.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
MODULE_DECL = re.compile(r"kestrix_add_module\(\s*(\S+)\s+MODULE\s+(\S+)\s+PACKAGE\s+(\S+)")


def declared_modules():
    """(dotted module name) for every kestrix_add_module of src/*/CMakeLists.txt, sorted."""
    names = []
    for cmake_file in sorted(ROOT.glob("src/*/CMakeLists.txt")):
        for _target, module, package in MODULE_DECL.findall(cmake_file.read_text("utf-8")):
            names.append(package.replace("/", ".") + "." + module)
    return names


class CMakeBuild(build_ext):
    """Runs the kit's own build (scripts/build: CMake + Ninja, incremental) and
    copies the modules it placed in the package folder into the wheel."""

    def run(self):
        env = dict(os.environ)
        subprocess.run(["bash", str(ROOT / "scripts" / "build")], check=True, env=env, stdout=subprocess.DEVNULL)
        for ext in self.extensions:
            relative = self.get_ext_filename(ext.name)
            built = ROOT / "python" / relative
            if not built.is_file():
                raise RuntimeError(f"the build did not produce {built}")
            if not self.inplace:
                target = Path(self.build_lib) / relative
                target.parent.mkdir(parents=True, exist_ok=True)
                self.copy_file(str(built), str(target))


setup(
    ext_modules=[Extension(name, sources=[]) for name in declared_modules()],
    cmdclass={"build_ext": CMakeBuild},
)
