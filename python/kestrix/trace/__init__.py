"""Tracing support of the kit; `autolog` holds the global trace configuration."""
