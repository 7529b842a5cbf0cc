#!/usr/bin/env python3
"""Every link in the README and the pages under docs/ leads somewhere: a relative link names a file
of the repository, and a #fragment names a heading of the page it points into (as the repository's
web view makes heading anchors: lower case, punctuation dropped, blanks as hyphens).
Usage: doc_links_test.py SOURCE_DIR"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1]).resolve()
pages = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
link = re.compile(r"\]\(([^)\s]+)\)")


def anchors(page):
    text = re.sub(r"^```.*?^```", "", page.read_text(), flags=re.S | re.M)
    seen, out = {}, set()
    for heading in re.findall(r"^#+ +(.+?) *$", text, flags=re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f"{slug}-{n}")
    return out


failures = []
for page in pages:
    text = re.sub(r"^```.*?^```", "", page.read_text(), flags=re.S | re.M)
    for target in link.findall(text):
        if re.match(r"[a-z]+:", target):
            continue  # an address outside the repository
        path, _, fragment = target.partition("#")
        dest = (page.parent / path).resolve() if path else page
        where = f"{page.relative_to(root)}: ({target})"
        if not dest.is_relative_to(root):
            failures.append(f"{where}: outside the repository")
        elif not dest.exists():
            failures.append(f"{where}: no such file")
        elif fragment and (dest.suffix != ".md" or fragment not in anchors(dest)):
            failures.append(f"{where}: no heading #{fragment}")

for f in failures:
    print("FAIL:", f, file=sys.stderr)
print(f"{len(pages)} pages checked")
sys.exit(1 if failures else 0)
