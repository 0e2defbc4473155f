"""Runs the scanner's command line:

    python -m kestrix.scanner.core.ast_scanner_cli PATH [-o OUTPUT] [-f {json,jsonl,pretty}] [-v]
        [--signatures | --context | --detections | --workflow | --callgraph | --metadata]
        [--global [--global-emit {all,global-only,file-only,legacy}]]
"""

from kestrix.scanner.core.ast_scanner import main

if __name__ == "__main__":
    main()
