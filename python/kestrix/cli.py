"""The `kestrix` command: the kit's command-line front end.

Each command family registers its sub-commands on the shared parser; the chosen
sub-command's handler returns the exit status. The front end's own command is
`init`, which stores the API key in the configuration file.
"""

import argparse
import importlib
import json
import sys
from pathlib import Path

# Modules whose function of the given name adds sub-commands to the parser.
COMMAND_PROVIDERS = (("kestrix.scanner.commands", "add_scanner_commands"),)

# Exit status after Ctrl-C, as a shell reports a process ended by SIGINT.
INTERRUPTED_STATUS = 130

# Bounds of an API key's length, its prefix included: the prefix and at
# least 8 characters, at most 256 characters in all.
API_KEY_MIN_SECRET = 8
API_KEY_MAX_LENGTH = 256


def _config_module():
    return importlib.import_module("kestrix.common.config")


def key_problem(key):
    """Why `key` is not an API key of the service's form, or None."""
    prefix = _config_module().API_KEY_PREFIX
    if not key.startswith(prefix):
        return f"it must start with '{prefix}'"
    shortest = len(prefix) + API_KEY_MIN_SECRET
    if not shortest <= len(key) <= API_KEY_MAX_LENGTH:
        return f"it must be {shortest} to {API_KEY_MAX_LENGTH} characters long"
    if not all("!" <= c <= "~" for c in key):
        return "it may hold only visible ASCII characters (no spaces or control characters)"
    return None


def _read_key():
    """The key typed at the terminal without echo, or the first line of a
    standard input that is no terminal."""
    if sys.stdin is None:
        return ""
    if sys.stdin.isatty():
        import getpass

        try:
            return getpass.getpass("API key: ")
        except EOFError:  # Ctrl-D at the prompt
            return ""
    # Bytes, so that a line the stream's encoding can't decode is refused as
    # a key rather than ending the command.
    stream = getattr(sys.stdin, "buffer", None)
    if stream is None:
        return sys.stdin.readline()
    return stream.readline().decode("utf-8", "replace")


def _settings_to_update(path):
    """The settings of the configuration file at `path` ({} when there is
    none); None, after one "❌" line, when it exists but holds no JSON object."""
    if not path.exists():
        return {}
    try:
        settings = json.loads(path.read_text())
    except (OSError, ValueError) as error:
        print(f"\u274C Could not read {path}: {error}; fix or remove it, then run 'kestrix init' again")
        return None
    if not isinstance(settings, dict):
        print(f"\u274C {path} does not hold a JSON object; fix or remove it, then run 'kestrix init' again")
        return None
    return settings


def cmd_init(args):
    """Stores the API key in the configuration file that `kestrix scan` run
    here reads (the nearest .kestrixrc, else a new one in the working folder),
    keeping its other settings; the file is readable by its owner only."""
    key = args.api_key if args.api_key is not None else _read_key()
    key = key.strip()
    if not key:
        print("\u274C No API key given. Use --api-key or type the key when asked")
        return 1
    problem = key_problem(key)
    if problem:
        print(f"\u274C Invalid API key: {problem}")
        return 1
    config = _config_module()
    found = config.find_config_file()
    path = Path(found) if found is not None else Path(config.get_config_path())
    settings = _settings_to_update(path)
    if settings is None:
        return 1
    settings["api_key"] = key
    if not config.save_config(settings, path):
        return 1  # save_config has printed why
    print(f"\u2705 API key saved to {path}")
    return 0


def add_init_command(subparsers):
    parser = subparsers.add_parser("init", help="Store the API key in the configuration file")
    parser.add_argument("--api-key", help="API key (asked for without echo when not given)")
    parser.set_defaults(func=cmd_init)


def build_parser():
    parser = argparse.ArgumentParser(prog="kestrix", description="Kestrix local analysis kit")
    subparsers = parser.add_subparsers(dest="command", metavar="<command>")
    add_init_command(subparsers)
    for module_name, function_name in COMMAND_PROVIDERS:
        module = importlib.import_module(module_name)
        getattr(module, function_name)(subparsers)
    return parser


def main(argv=None):
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        handler = getattr(args, "func", None)
        if handler is None:
            parser.print_help()
            return 2
        return handler(args)
    except KeyboardInterrupt:
        # What a command holds (a scan's lock, open files) was let go on the
        # way out; what it wrote so far stays.
        print("\u274C Interrupted")
        return INTERRUPTED_STATUS


# Error handlers of a text stream that fail on a character its encoding can't show.
_FAILING_ERROR_HANDLERS = ("strict", "surrogateescape", "surrogatepass")


def _tolerant_streams():
    """Makes standard output and error replace what their encoding cannot
    show (the kit's symbols on an ASCII terminal or a pipe under the C
    locale) instead of failing; the scanner's log lines go to the same stream."""
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None and getattr(stream, "errors", None) in _FAILING_ERROR_HANDLERS:
            reconfigure(errors="replace")


def run():
    _tolerant_streams()
    sys.exit(main())
