#!/usr/bin/env python3
"""The skipped tests of scripts/test's runs, and whether CI allows them.

  skips.py collect PLATFORM JUNIT_XML SKIPS_FILE
      Appends one line "PLATFORM<TAB>TEST<TAB>REASON" to SKIPS_FILE for each
      test that CTest's JUnit report (ctest --output-junit) shows as not run.
      The reason is the test's own: the "SKIP: ..." line of a script test, the
      message of a GoogleTest skip.
  skips.py whole PLATFORM REASON SKIPS_FILE
      Appends the line for a run that skipped as a whole ("*" for TEST).
  skips.py report SKIPS_FILE ALLOWED_FILE [--ci]
      Prints every skip with its reason. With --ci, exits 1 when a skip is not
      in ALLOWED_FILE (tests/allowed-skips), naming it.

A PLATFORM is the Debian release and the run, as "bookworm/release".
"""
import re
import sys
import xml.etree.ElementTree as ET

GTEST_SKIP = re.compile(r"^.*:\d+: Skipped$")


def reason_of(output, fallback):
    lines = (output or "").splitlines()
    said = [line.split("SKIP: ", 1)[1] for line in lines if "SKIP: " in line]
    if said:
        return said[-1].strip()
    # GoogleTest: "file:line: Skipped", then the message up to its own
    # "[  SKIPPED ]" line.
    for i, line in enumerate(lines):
        if GTEST_SKIP.match(line):
            message = []
            for more in lines[i + 1:]:
                if more.startswith("[  SKIPPED ]"):
                    break
                if more.strip():
                    message.append(more.strip())
            if message:
                return " ".join(message)
    return "no reason given (" + fallback + ")"


def one_line(text):
    return " ".join(text.split())


def collect(platform, junit, out):
    root = ET.parse(junit).getroot()
    with open(out, "a", encoding="utf-8") as f:
        for case in root.iter("testcase"):
            if case.get("status") != "notrun":
                continue
            skipped = case.find("skipped")
            fallback = skipped.get("message", "") if skipped is not None else "not run"
            output = case.findtext("system-out") or ""
            f.write("%s\t%s\t%s\n" % (platform, case.get("name"), one_line(reason_of(output, fallback))))


def read_skips(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [line.rstrip("\n").split("\t", 2) for line in f if line.count("\t") >= 2]
    except FileNotFoundError:
        return []


def read_allowed(path):
    allowed = set()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fields = line.split(None, 2)
            if len(fields) < 3:
                sys.exit("%s:%d: a platform, a test and a reason, please" % (path, number))
            allowed.add((fields[0], fields[1]))
    return allowed


def report(skips_file, allowed_file, ci):
    skips = read_skips(skips_file)
    allowed = read_allowed(allowed_file)
    print("== skipped: %d" % len(skips), file=sys.stderr)
    unexpected = []
    for platform, test, reason in skips:
        known = (platform, test) in allowed
        print("  %s %s: %s%s" % (platform, test, reason, "" if known else "  [not in tests/allowed-skips]"),
              file=sys.stderr)
        if not known:
            unexpected.append((platform, test))
    if ci and unexpected:
        print("FAIL: CI allows only the skips of tests/allowed-skips; these are not there: %s"
              % ", ".join("%s %s" % u for u in unexpected), file=sys.stderr)
        return 1
    return 0


def main(argv):
    if len(argv) == 5 and argv[1] == "collect":
        collect(argv[2], argv[3], argv[4])
        return 0
    if len(argv) == 5 and argv[1] == "whole":
        with open(argv[4], "a", encoding="utf-8") as f:
            f.write("%s\t*\t%s\n" % (argv[2], one_line(argv[3])))
        return 0
    if len(argv) in (4, 5) and argv[1] == "report" and argv[4:] in ([], ["--ci"]):
        return report(argv[2], argv[3], argv[4:] == ["--ci"])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
