"""Runs the scan merger's command line:

    python -m kestrix.scanner.core.merger_cli --ast AST_JSONL --git DIGEST_JSON [--out OUTPUT]
"""

from kestrix.scanner.core.merger import main

if __name__ == "__main__":
    main()
