"""Runs the feature classifier's command line:

    python -m kestrix.scanner.core.stage1_classifier_cli <merged_json_path>

It writes feature.json beside the merged context and prints the same features.
"""

from kestrix.scanner.core.stage1_classifier import main

if __name__ == "__main__":
    main()
