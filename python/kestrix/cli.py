"""The `kestrix` command: the kit's command-line front end.

Each command family registers its sub-commands on the shared parser; the chosen
sub-command's handler returns the exit status.
"""

import argparse
import importlib
import sys

# Modules whose function of the given name adds sub-commands to the parser.
COMMAND_PROVIDERS = (("kestrix.scanner.commands", "add_scanner_commands"),)


def build_parser():
    parser = argparse.ArgumentParser(prog="kestrix", description="Kestrix local analysis kit")
    subparsers = parser.add_subparsers(dest="command", metavar="<command>")
    for module_name, function_name in COMMAND_PROVIDERS:
        module = importlib.import_module(module_name)
        getattr(module, function_name)(subparsers)
    return parser


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    handler = getattr(args, "func", None)
    if handler is None:
        parser.print_help()
        return 2
    return handler(args)


def run():
    sys.exit(main())
