"""The chip build's size and stack report (tools/target_report.py)."""
