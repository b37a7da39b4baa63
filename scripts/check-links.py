#!/usr/bin/env python3
"""Checks that every relative link of the tree's Markdown files resolves.

    scripts/check-links.py [root]     (default: this repository)

Every `*.md` file below the root is read (folders whose name starts with
"." or "build", `Testing/` and the checks' fixtures in `testdata/` aside).
A link is `[text](target)` or `![text](target)`, or a reference definition
`[name]: target`, outside code blocks and code spans; a target with a scheme
(`https:`, `mailto:`) is left alone. The rest must name a file or folder
inside the root, relative to the linking file's folder, and an anchor
(`#part`) must name a heading of the Markdown file it points into (of the
linking file itself where the path is empty), by GitHub's rule for a
heading's anchor:

- the heading's text as shown (code spans' text kept, their backticks,
  links' targets and emphasis gone), in lower case;
- every character that is not a letter, digit, mark, connector ("_"),
  hyphen or space dropped, then each space made a hyphen;
- a second heading of the same anchor in one file gets "-1", a third "-2".

Headings are the `#` kind (a line under a paragraph of `===` or `---` is
not read as one: the tree writes none). Each broken link is printed as
`file:line: target: why`, and the check then fails.
"""

import os
import re
import sys
import unicodedata
from urllib.parse import unquote

SKIPPED_FOLDERS = {"Testing", "testdata"}

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
CODE_SPAN = re.compile(r"(?<!`)(`+)(?!`)(.+?)(?<!`)\1(?!`)", re.DOTALL)
INLINE_LINK = re.compile(
    r"!?\[((?:[^\[\]\\]|\\.|\[[^\[\]]*\])*)\]\(\s*(<[^>\n]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)"
    r"(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)"
)
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:[ \t]*(<[^>\n]*>|\S+)", re.MULTILINE)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def blank_fences(text):
    """The text with fenced code blocks blanked, their lines kept as empty
    lines so that line numbers stay."""
    lines = text.split("\n")
    fence = None
    for index, line in enumerate(lines):
        match = FENCE.match(line)
        if fence is None:
            if match:
                fence = match.group(1)
                lines[index] = ""
        else:
            lines[index] = ""
            if match and match.group(1)[0] == fence[0] and len(match.group(1)) >= len(fence) and \
                    line.strip() == match.group(1):
                fence = None
    return "\n".join(lines)


def without_code_spans(text):
    """Code spans blanked, line breaks kept. A span does not cross an empty
    line."""

    def replace(match):
        if re.search(r"\n[ \t]*\n", match.group(2)):
            return match.group(0)
        return re.sub(r"[^\n]", " ", match.group(0))

    return CODE_SPAN.sub(replace, text)


def heading_anchor(heading):
    """GitHub's anchor for a heading's Markdown text, before the numbering
    of repeats."""
    # Code spans' text stands as written; emphasis and links go outside them.
    parts = []
    position = 0
    for match in CODE_SPAN.finditer(heading):
        parts.append(shown_text(heading[position:match.start()]))
        parts.append(match.group(2).strip(" ") or match.group(2))
        position = match.end()
    parts.append(shown_text(heading[position:]))
    text = "".join(parts).lower()
    kept = []
    for character in text:
        category = unicodedata.category(character)
        if character in " -_" or category[0] in "LMN" or category == "Pc":
            kept.append("-" if character == " " else character)
    return "".join(kept)


def shown_text(markdown):
    """Markdown outside code spans as it is shown: a link's or image's text
    without its target, emphasis markers gone, escapes resolved."""
    markdown = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", markdown)
    markdown = re.sub(r"<[^>]+>", "", markdown)
    markdown = markdown.replace("*", "")
    markdown = re.sub(r"(?<![A-Za-z0-9])_+(\S(?:.*?\S)?)_+(?![A-Za-z0-9])", r"\1", markdown)
    return re.sub(r"\\(.)", r"\1", markdown)


def anchors_of(text):
    """The anchors of a Markdown file's headings."""
    anchors = set()
    seen = {}
    for line in blank_fences(text).split("\n"):
        match = HEADING.match(line)
        if not match:
            continue
        base = heading_anchor(match.group(2) or "")
        anchor = base
        while anchor in anchors:
            seen[base] = seen.get(base, 0) + 1
            anchor = f"{base}-{seen[base]}"
        anchors.add(anchor)
    return anchors


def links_of(text):
    """(line, target) of every link outside code."""
    text = without_code_spans(blank_fences(text))
    found = []
    for pattern in (INLINE_LINK, REFERENCE):
        for match in pattern.finditer(text):
            target = match.group(2) if pattern is INLINE_LINK else match.group(1)
            if target.startswith("<") and target.endswith(">"):
                target = target[1:-1]
            found.append((text.count("\n", 0, match.start()) + 1, target))
    return sorted(found)


def markdown_files(root):
    for folder, folders, files in os.walk(root):
        folders[:] = sorted(
            name for name in folders
            if not name.startswith(".") and not name.startswith("build") and name not in SKIPPED_FOLDERS
        )
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def main(arguments):
    root = os.path.realpath(arguments[0] if arguments else os.path.join(os.path.dirname(__file__), ".."))
    texts = {}

    def read(path):
        if path not in texts:
            with open(path, encoding="utf-8") as file:
                texts[path] = file.read()
        return texts[path]

    anchor_sets = {}

    def anchors(path):
        if path not in anchor_sets:
            anchor_sets[path] = anchors_of(read(path))
        return anchor_sets[path]

    broken = []
    for source in markdown_files(root):
        shown = os.path.relpath(source, root)
        for line, target in links_of(read(source)):
            if not target:
                broken.append(f"{shown}:{line}: (empty): the link names nothing")
                continue
            if SCHEME.match(target):
                continue
            path, _, anchor = target.partition("#")
            path = unquote(path)
            if path.startswith("/"):
                broken.append(f"{shown}:{line}: {target}: a path from the root of the site, not of the tree")
                continue
            resolved = os.path.realpath(os.path.join(os.path.dirname(source), path)) if path else source
            if resolved != root and not resolved.startswith(root + os.sep):
                broken.append(f"{shown}:{line}: {target}: outside the tree")
                continue
            if not os.path.exists(resolved):
                broken.append(f"{shown}:{line}: {target}: no such file or folder")
                continue
            if "#" not in target:
                continue
            if not resolved.endswith(".md") or not os.path.isfile(resolved):
                broken.append(f"{shown}:{line}: {target}: an anchor into what is not a Markdown file")
                continue
            if unquote(anchor) not in anchors(resolved):
                where = os.path.relpath(resolved, root)
                broken.append(f"{shown}:{line}: {target}: {where} has no heading of that anchor")
    for report in broken:
        print(report)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
