#!/usr/bin/python3
"""Writes the Markdown of a manual page for go-md2man.

    tools/mkman.py PAGE.md REFERENCE.md CHANGELOG VERSION OUTPUT.md

PAGE.md is the page's own text. Where it holds a line

    <!-- reference: Heading -->

the first table under that heading of REFERENCE.md takes its place, written
as a list of terms (go-md2man draws tables badly on a terminal), so that the
page and the reference cannot tell different keywords, defaults or units.
@VERSION@ and @DATE@ become the version and the date of the changelog's
latest entry; the build stops when that version is not VERSION.
"""
import email.utils
import os
import re
import sys

MARKER = re.compile(r"^<!--\s*reference:\s*(.+?)\s*-->\s*$")
COMMENT = re.compile(r"^<!--.*?-->\n?", re.S | re.M)
HEADING = re.compile(r"^#+\s+(.*?)\s*$")
LINK = re.compile(r"\[([^\]]*)\]\(([^)]*)\)")


def fail(message):
    sys.exit(f"mkman: {message}")


def cells(line):
    """The cells of one table row, without the outer bars."""
    inner = line.strip()
    if inner.startswith("|"):
        inner = inner[1:]
    if inner.endswith("|"):
        inner = inner[:-1]
    return [c.strip() for c in re.split(r"(?<!\\)\|", inner)]


def table_under(reference, heading):
    """The rows of the first table after `heading` (header row first)."""
    lines = reference.splitlines()
    start = None
    for i, line in enumerate(lines):
        m = HEADING.match(line)
        if m and m.group(1) == heading:
            start = i + 1
            break
    if start is None:
        fail(f"no heading '{heading}' in the reference")
    rows = []
    for line in lines[start:]:
        if HEADING.match(line) and not rows:
            break  # the next section began before a table did
        if line.lstrip().startswith("|"):
            rows.append(cells(line))
        elif rows:
            break
    if len(rows) < 3:
        fail(f"no table under '{heading}' in the reference")
    return [rows[0]] + rows[2:]  # without the |---| line


def plain(text, folder):
    """A cell as page text: a link becomes its words, and names the document
    it leads to (`folder` is the reference's own)."""
    def words(m):
        target = m.group(2).split("#")[0]
        return f"{m.group(1)} in {folder}/{target}" if target else m.group(1)
    return LINK.sub(words, text)


def as_terms(rows, folder):
    """One term per row: the first cell, then the second cell, then every
    further non-empty cell after its column's name."""
    header, body = rows[0], rows[1:]
    out = []
    for row in body:
        row = row + [""] * (len(header) - len(row))
        term = plain(row[0], folder)
        parts = [plain(row[1], folder).rstrip(".")] if len(row) > 1 and row[1] else []
        for name, cell in zip(header[2:], row[2:]):
            if cell:
                parts.append(f"{name[0].upper()}{name[1:]}: {plain(cell, folder).rstrip('.')}")
        out.append(f"{term}\n: {'. '.join(parts)}.\n")
    return "\n".join(out)


def latest_entry(changelog):
    """Version and date (YYYY-MM-DD) of the changelog's first entry."""
    lines = changelog.splitlines()
    m = re.match(r"^\S+ \(([^)]+)\)", lines[0] if lines else "")
    if not m:
        fail("the changelog does not begin with 'name (version) ...'")
    for line in lines[1:]:
        if line.startswith(" -- "):
            stamp = line.split("  ", 1)[-1].strip()
            try:
                return m.group(1), email.utils.parsedate_to_datetime(stamp).strftime("%Y-%m-%d")
            except (TypeError, ValueError):
                fail(f"the changelog's first entry has no date: '{line}'")
    fail("the changelog's first entry has no ' -- name <mail>  date' line")


def main():
    if len(sys.argv) != 6:
        fail("usage: mkman.py PAGE.md REFERENCE.md CHANGELOG VERSION OUTPUT.md")
    page_path, reference_path, changelog_path, version, output_path = sys.argv[1:]
    with open(page_path, encoding="utf-8") as f:
        page = f.read()
    with open(reference_path, encoding="utf-8") as f:
        reference = f.read()
    with open(changelog_path, encoding="utf-8") as f:
        entry_version, date = latest_entry(f.read())
    if entry_version != version:
        fail(f"the changelog's latest entry is {entry_version}, the project is {version}: add an entry")
    folder = os.path.basename(os.path.dirname(os.path.abspath(reference_path)))
    page = COMMENT.sub(lambda m: m.group(0) if MARKER.match(m.group(0)) else "", page)
    out = []
    for line in page.splitlines():
        m = MARKER.match(line)
        out.append(as_terms(table_under(reference, m.group(1)), folder) if m else line)
    text = "\n".join(out) + "\n"
    text = text.replace("@VERSION@", version).replace("@DATE@", date)
    left = re.search(r"@[A-Z]+@", text)
    if left:
        fail(f"{page_path}: unknown placeholder {left.group(0)}")
    with open(output_path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
