#!/usr/bin/env python3
"""Fails when the committed generated HelvoQL rule files differ from a fresh generator run."""
import filecmp
import subprocess
import sys
import tempfile
from pathlib import Path

grammar = Path(sys.argv[1])
outputs = ["helvoql_rule.h", "helvoql_rules.cpp", "helvoql_grammar_table.cpp"]
with tempfile.TemporaryDirectory() as tmp:
    subprocess.run([sys.executable, str(grammar / "generate_rules.py"), "--check", tmp],
                   check=True)
    stale = [name for name in outputs
             if not filecmp.cmp(grammar / name, Path(tmp) / name, shallow=False)]
if stale:
    print("stale generated files (run generate_rules.py):", ", ".join(stale))
    sys.exit(1)
print("generated rule files are current")
