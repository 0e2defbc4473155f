"""Failure analysis client package."""
