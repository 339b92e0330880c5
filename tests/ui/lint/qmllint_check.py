#!/usr/bin/env python3
"""Runs qmllint over the views and fails on any warning it reports, except two that come from
the services the app registers at run time (module OrisonaDesk.Services, made from C++ objects
with qmlRegisterSingletonInstance, so no type information exists for qmllint to read):
unqualified reads of a service's name, and "No type found" for a view helper's property that
holds a service (listed as <property name,...>).

Usage: qmllint_check.py <qmllint> <import path> <service name,...> <service property,...>
       <file.qml>...
"""
import json
import os
import re
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    qmllint, import_path = sys.argv[1], sys.argv[2]
    services, service_properties = set(sys.argv[3].split(",")), set(sys.argv[4].split(","))
    files = sys.argv[5:]
    with tempfile.TemporaryDirectory() as scratch:
        report = os.path.join(scratch, "report.json")
        run = subprocess.run([qmllint, "-I", import_path, "--json", report] + files,
                             capture_output=True, text=True)
        if not os.path.exists(report):
            print("qmllint wrote no report:", run.stdout, run.stderr, file=sys.stderr)
            return 1
        with open(report, encoding="utf-8") as stream:
            findings = json.load(stream)
    problems = 0
    for entry in findings.get("files", []):
        name = entry.get("filename", "?")
        if not entry.get("success", True) and not entry.get("warnings"):
            print(f"{name}: qmllint could not read the file")
            problems += 1
        with open(name, encoding="utf-8") as stream:
            lines = stream.read().split("\n")
        for warning in entry.get("warnings", []):
            if warning.get("type") not in ("warning", "critical"):
                continue
            line, column = warning.get("line"), warning.get("column")
            message = warning.get("message", "")
            if "Unqualified access" in message and line and column:
                word = re.match(r"\w*", lines[line - 1][column - 1:]).group(0)
                if word in services:
                    continue
            untyped = re.match(r'No type found for property "(\w+)"', message)
            if untyped and untyped.group(1) in service_properties:
                continue
            print(f"{name}:{line}:{column}: {message}")
            problems += 1
    if problems:
        print(f"{problems} qmllint finding(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
