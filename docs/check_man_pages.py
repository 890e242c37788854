#!/usr/bin/env python3
"""Lints every manual page in a directory: mandoc's linter down to its style messages, and groff's
mdoc formatting with every warning. A page passes when neither says anything about it.

mandoc looks each .Xr reference up among the manuals installed on this machine, so whether
dlopen(3) is found says nothing about the page; those messages are left out, and references to
this project's own pages are checked against the directory instead. The page's .Dt and .Nm must
match its file name, so that man finds it under the name it is installed as.

Run as: check_man_pages.py DIR. Exits 77 (CTest's skip) when mandoc or groff is missing.
"""
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

OWN_PAGES = re.compile(r"^(veltara-|quarrow-|libQuarrow)")


def problems(page, pages_here):
    found = []
    lint = subprocess.run(["mandoc", "-T", "lint", "-W", "style", str(page)],
                          capture_output=True, text=True, timeout=60)
    for line in (lint.stdout + lint.stderr).splitlines():
        if f"{page}:" not in line or "referenced manual not found" in line:
            continue  # database notes about the machine, and references checked below
        found.append(line)
    groff = subprocess.run(["groff", "-mdoc", "-ww", "-z", str(page)],
                           capture_output=True, text=True, timeout=60)
    found += [line for line in groff.stderr.splitlines() if line.strip()]
    if groff.returncode != 0:
        found.append(f"groff exited with {groff.returncode}")

    text = page.read_text()
    name, section = page.stem, page.suffix[1:]
    title = re.search(r"^\.Dt\s+(\S+)\s+(\S+)", text, re.M)
    if not title or title.group(1) != name.upper() or title.group(2) != section:
        found.append(f"{page.name}: .Dt is {title.group(0) if title else 'missing'}, "
                     f"expected .Dt {name.upper()} {section}")
    first_name = re.search(r"^\.Nm\s+(\S+)", text, re.M)
    if not first_name or first_name.group(1) != name:
        found.append(f"{page.name}: the first .Nm is not {name}")
    for reference, number in re.findall(r"^\.Xr\s+(\S+)\s+(\d)", text, re.M):
        if OWN_PAGES.match(reference) and f"{reference}.{number}" not in pages_here:
            found.append(f"{page.name}: .Xr {reference} {number} names no page in {page.parent}")
    return found


def self_test():
    """The checks must report what they exist for: a bad macro, a wrong title, a dangling
    reference to one of our own pages."""
    with tempfile.TemporaryDirectory() as scratch:
        page = pathlib.Path(scratch) / "veltara-example.1"
        page.write_text(".Dd December 18, 2026\n.Dt VELTARA-OTHER 1\n.Os\n.Sh NAME\n"
                        ".Nm veltara-example\n.Nd example\n.Sh DESCRIPTION\n.Zz unknown\n"
                        ".Sh SEE ALSO\n.Xr veltara-missing 1\n")
        reported = "\n".join(problems(page, {page.name}))
        for expected in ("Zz", ".Dt is", "veltara-missing"):
            if expected not in reported:
                sys.exit(f"self-test: a page with a fault of kind {expected!r} passed:\n"
                         f"{reported}")


def main():
    if not shutil.which("mandoc") or not shutil.which("groff"):
        print("SKIP: mandoc or groff is not installed (scripts/setup installs them)")
        sys.exit(77)
    directory = pathlib.Path(sys.argv[1])
    pages = sorted(p for p in directory.iterdir() if re.search(r"\.[1-9]$", p.name))
    if not pages:
        sys.exit(f"no manual pages in {directory}")
    self_test()
    failed = False
    for page in pages:
        found = problems(page, {p.name for p in pages})
        print(f"{page.name}: {'ok' if not found else 'FAILED'}")
        for line in found:
            print(f"  {line}")
        failed = failed or bool(found)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
