"""`python -m kestrix`: the kit's command line."""

from kestrix.cli import run

if __name__ == "__main__":
    run()
