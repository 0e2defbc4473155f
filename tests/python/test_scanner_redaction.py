"""Credentials never reach the scanner's output: the text of a string literal
bound to a credential-like name or passed to such a keyword is replaced by the
redaction marker, in detection records, constants and prompt definitions."""

import json

import pytest

import kestrix.scanner.core.ast_scanner as sm
from repo_helpers import install_stand_ins, short_hash, write_tree
from scanner_helpers import scan

MARK = "[REDACTED]"
KEY = "sk-live-0123456789abcdefghijklmnopqrstuvwxyz0123456789"


def test_call_arguments(builtin_tables_only):
    records = scan(f"""
        from langchain_openai import ChatOpenAI
        client = ChatOpenAI(api_key="{KEY}", base_url="https://example.invalid", max_retries=3, apiKey=b"{KEY}",
                        auth_token=f"Bearer {{tok}}", timeout=30.5, organization=ORG)
    """)
    args = records[0]["arguments"]
    assert args["keyword_args"] == {"api_key": MARK, "base_url": "https://example.invalid", "max_retries": "3",
                                    "apiKey": MARK, "auth_token": MARK, "timeout": "30.5",
                                    "organization": "ORG"}
    assert KEY not in json.dumps(records)
    assert "tok" in args["arg_variables"] or "tok" in json.dumps(args["nested_variables"])


@pytest.mark.parametrize("name, secret", [
    ("OPENAI_API_KEY", True), ("api_key", True), ("apiKey", True), ("APIKey", True), ("access_token", True),
    ("DB_PASSWORD", True), ("client_secret", True), ("GOOGLE_CREDENTIALS", True), ("passwd", True),
    ("SYSTEM_PROMPT", False), ("MONKEY", False), ("keywords", False), ("tokenizer", False), ("model", False),
])
def test_secret_names(builtin_tables_only, name, secret):
    record = scan(f"from langchain_openai import ChatOpenAI\nChatOpenAI({name}='value-of-the-argument')\n")[0]
    assert (record["arguments"]["keyword_args"][name] == MARK) is secret
    assert (record["arguments"]["constants"] == [MARK]) is secret


def test_repository_scan_output(tmp_path, monkeypatch, builtin_tables_only):
    install_stand_ins(monkeypatch)
    root = write_tree(tmp_path, {"settings.py": f"""
        SYSTEM_API_KEY = "{KEY}"
        MESSAGE_QUEUE_PASSWORD = "hunter2-hunter2"
        openai_api_key = "{KEY}"
        SYSTEM_PROMPT = "You are helpful."
        RETRIES = 3
    """})
    records = sm.GlobalAnalyzer(root).scan_all("all")
    text = json.dumps(records)
    assert KEY not in text and "hunter2" not in text
    meta = records[-1]
    defs = {d["name"]: d for d in meta["prompt_definitions"]}
    assert defs["SYSTEM_API_KEY"]["raw_text"] == MARK and defs["SYSTEM_API_KEY"]["hash"] == short_hash(KEY)
    assert defs["MESSAGE_QUEUE_PASSWORD"]["raw_text"] == MARK
    assert defs["SYSTEM_PROMPT"]["raw_text"] == "You are helpful."
    prompt_records = [r for r in records if r.get("call_type") == "prompt.definition"]
    assert {r["variable_name"]: r["raw_text"] for r in prompt_records}["openai_api_key"] == MARK
