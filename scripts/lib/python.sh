# Shared by the scripts: finding an interpreter, its build folder and its virtual environment.
# Sourced, not run; ROOT is the source tree.

# The interpreters the kit supports and scripts/test runs on.
KX_PYTHONS=(3.11 3.12 3.13)

# kx_find_python SPEC: the interpreter of SPEC, a path or a version such as 3.12.
# A version is Debian's /usr/bin/python3.X when there is one, else the newest 3.X.*
# that pyenv has installed, else python3.X on the PATH.
kx_find_python() {
  local spec="$1" root candidate
  if [[ "$spec" == */* ]]; then
    if [ -x "$spec" ]; then echo "$spec"; return 0; fi
    echo "no interpreter at $spec" >&2
    return 1
  fi
  if [[ ! "$spec" =~ ^3\.[0-9]+$ ]]; then
    echo "not an interpreter path or version (3.11, 3.12, 3.13): $spec" >&2
    return 1
  fi
  if [ -x "/usr/bin/python$spec" ]; then echo "/usr/bin/python$spec"; return 0; fi
  root="${PYENV_ROOT:-$HOME/.pyenv}"
  if [ -d "$root/versions" ]; then
    candidate="$(ls -1 "$root/versions" | grep -E "^${spec//./\\.}\.[0-9]+$" | sort -V | tail -n 1 || true)"
    if [ -n "$candidate" ] && [ -x "$root/versions/$candidate/bin/python$spec" ]; then
      echo "$root/versions/$candidate/bin/python$spec"
      return 0
    fi
  fi
  candidate="$(command -v "python$spec" 2>/dev/null || true)"
  if [ -n "$candidate" ] && "$candidate" -c '' 2>/dev/null; then echo "$candidate"; return 0; fi
  echo "Python $spec is not installed (looked for /usr/bin/python$spec, pyenv's $spec.* and python$spec)" >&2
  return 1
}

# kx_python_tag PYTHON: cp311, cp312, ... for the interpreter.
kx_python_tag() {
  "$1" -c 'import sys; print("cp%d%d" % sys.version_info[:2])'
}

# kx_build_dir TAG: the interpreter's build folder (KESTRIX_BUILD_DIR holds one per interpreter).
kx_build_dir() {
  echo "${KESTRIX_BUILD_DIR:-$ROOT/build}/$1"
}

# kx_requirements: what a developer environment holds, one requirement a line: pybind11
# for the build, the kit's run-time packages and the test packages, all from pyproject.toml.
kx_requirements() {
  "$1" - "$ROOT/pyproject.toml" <<'PY'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    meta = tomllib.load(f)
wanted = [r for r in meta["build-system"]["requires"] if r.lower().startswith("pybind11")]
wanted += meta["project"]["dependencies"] + meta["project"]["optional-dependencies"]["test"]
print("\n".join(wanted))
PY
}

# kx_venv PYTHON DIR: makes (once) the virtual environment DIR of PYTHON with the
# packages of kx_requirements from the registry; installs again when they change.
kx_venv() {
  local python="$1" venv="$2" wanted
  wanted="$(kx_requirements "$python")"
  if [ ! -x "$venv/bin/python" ]; then
    echo "== Virtual environment $venv ($("$python" -V 2>&1))" >&2
    "$python" -m venv "$venv"
  fi
  if [ "$(cat "$venv/.kestrix-requirements" 2>/dev/null || true)" != "$wanted" ]; then
    local reqs=()
    mapfile -t reqs <<<"$wanted"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "${reqs[@]}" >&2
    printf '%s' "$wanted" >"$venv/.kestrix-requirements"
  fi
}
