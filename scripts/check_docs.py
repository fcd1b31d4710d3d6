#!/usr/bin/env python3
"""Checks the documentation: every relative link of README.md and docs/*.md resolves to a file
(and, with a #fragment, to a heading of it), and README.md stays short enough to read at once.

    python3 scripts/check_docs.py [ROOT]

Exit status 0 when every check passes; otherwise one line per fault.
"""

import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
README_LINES = 250


def anchors(path):
    """The GitHub-style anchors of a Markdown file's headings."""
    out = set()
    in_code = False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            in_code = not in_code
        if in_code or not line.startswith("#"):
            continue
        title = line.lstrip("#").strip().lower()
        title = re.sub(r"[^\w\- ]", "", title).replace(" ", "-")
        out.add(title)
    return out


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    pages = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    pages += sorted(os.path.join(docs, p) for p in os.listdir(docs) if p.endswith(".md"))
    faults = []
    for page in pages:
        text = open(page, encoding="utf-8").read()
        # Links in code blocks are examples, not links.
        text = re.sub(r"```.*?```", "", text, flags=re.S)
        for target in LINK.findall(text):
            if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                continue
            path, _, fragment = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path))
            where = os.path.relpath(page, root)
            if not os.path.exists(resolved):
                faults.append(f"{where}: the link {target} leads nowhere")
            elif fragment and resolved.endswith(".md") and fragment not in anchors(resolved):
                faults.append(f"{where}: the link {target} names no heading of {path}")
    readme = open(pages[0], encoding="utf-8").read().count("\n")
    if readme > README_LINES:
        faults.append(f"README.md has {readme} lines; keep it under {README_LINES} and move the "
                      "rest to docs/")
    for fault in faults:
        print(fault)
    if not faults:
        print(f"{len(pages)} pages: every relative link resolves; README.md has {readme} lines")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
