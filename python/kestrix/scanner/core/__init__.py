"""Native scanner modules: ast_scanner, pattern_loader, gitingest_preprocessor, merger, stage1_classifier."""
