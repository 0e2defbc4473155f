"""Shared kit modules: configuration, project context and the HTTP client (re-exported lazily)."""

import importlib

_EXPORTS = {
    # configuration
    "CONFIG_FILE": ".config",
    "DEFAULT_BACKEND_URL": ".config",
    "TRACE_UPLOAD_ENDPOINT": ".config",
    "SCAN_UPLOAD_ENDPOINT": ".config",
    "DEFAULT_TRACE_DIR": ".config",
    "DEFAULT_SCAN_DIR": ".config",
    "DEFAULT_DEV_TOKEN": ".config",
    "ACCOUNT_PAGE_URL": ".config",
    "API_KEY_PREFIX": ".config",
    "get_config_path": ".config",
    "find_config_file": ".config",
    "load_config_file": ".config",
    "get_config": ".config",
    "ensure_output_dirs": ".config",
    "should_upload": ".config",
    "get_intelligence_message": ".config",
    "save_config": ".config",
    # project context and local state
    "CustomerProjectContext": ".project_context",
    "get_customer_project_context": ".project_context",
    "show_dirty_state_warning": ".project_context",
    "show_no_scan_warning": ".project_context",
    "update_scan_state": ".project_context",
    "get_latest_scan_id": ".project_context",
    "get_latest_scan_version_id": ".project_context",
    # service HTTP client
    "HTTPClient": ".http",
    "make_request": ".http",
}

__all__ = list(_EXPORTS)


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module(module, __name__), name)
