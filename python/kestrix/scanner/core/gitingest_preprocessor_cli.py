"""Runs the digest preprocessor's command line:

    python -m kestrix.scanner.core.gitingest_preprocessor_cli [-i DIGEST] [-o OUTPUT] [--summary]
"""

from kestrix.scanner.core.gitingest_preprocessor import main

if __name__ == "__main__":
    main()
