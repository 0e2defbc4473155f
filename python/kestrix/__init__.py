"""Kestrix: local analysis of LLM applications written in Python."""

__version__ = "0.1.0"
