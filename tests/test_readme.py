"""The README's examples run as written, and the documentation's links lead
somewhere.

Every ```python block of a page runs, in order and in one fresh interpreter
(as a reader pastes them into one session), in an empty working directory.
A ```text block right after a ```python block is what that block prints,
and must match it exactly.  A page whose blocks import a module that is not
installed and is none of the project's own requirements (Flask, say) is
skipped.  Code meant to be read but not run (a fragment, a server that
does not return) is fenced ```py instead, which renders alike.

Every relative link and image in README.md and docs/*.md must name a file
that exists, and a `#section` part a heading of that Markdown file (the
anchor a Markdown renderer makes of it: lower case, punctuation dropped,
spaces as hyphens).
"""

from __future__ import annotations

import importlib.util
import json
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
REQUIRED = {"app", "numpy", "bokeh"}  # never skipped for: missing is a failure

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)


def fenced_blocks(text: str) -> list[tuple[str, str, int]]:
    """(language, code, line of the code's first line) of every fenced block."""
    return [(m.group(1), m.group(2), text.count("\n", 0, m.start(2)) + 1)
            for m in FENCE.finditer(text)]


def examples(text: str) -> list[tuple[str, int, str | None]]:
    """(code, line, expected output or None) of every python block."""
    found = []
    for m in FENCE.finditer(text):
        if m.group(1) != "python":
            continue
        after = FENCE.match(text[m.end():].lstrip("\n"))
        expected = after.group(2) if after and after.group(1) == "text" else None
        found.append((m.group(2), text.count("\n", 0, m.start(2)) + 1, expected))
    return found


RUNNER = textwrap.dedent("""
    import json, sys
    blocks = json.load(sys.stdin)
    namespace = {"__name__": "__main__"}
    for path, line, code in blocks:
        exec(compile("\\n" * (line - 1) + code, path, "exec"), namespace)
        sys.stdout.flush()
        print(%r, flush=True)
""")
SEPARATOR = "----- end of block -----"


def imported_modules(code: str) -> set[str]:
    return set(re.findall(r"^\s*(?:from|import)\s+(\w+)", code, re.M))


@pytest.mark.parametrize("page", [p for p in PAGES if examples(p.read_text(encoding="utf-8"))],
                         ids=lambda p: p.relative_to(ROOT).as_posix())
def test_examples_run_and_print_what_is_shown(page, tmp_path):
    text = page.read_text(encoding="utf-8")
    blocks = examples(text)
    missing = sorted(name for code, _, _ in blocks for name in imported_modules(code)
                     if importlib.util.find_spec(name) is None)
    optional = [name for name in missing if name not in REQUIRED]
    if optional:
        pytest.skip(f"{page.name}'s examples need {', '.join(optional)}, which is not installed")
    name = page.relative_to(ROOT).as_posix()
    done = subprocess.run([sys.executable, "-c", RUNNER % SEPARATOR],
                          input=json.dumps([(name, line, code) for code, line, _ in blocks]),
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"{name}: an example failed\n{done.stdout}\n{done.stderr}"
    outputs = done.stdout.split(SEPARATOR + "\n")
    assert len(outputs) == len(blocks) + 1 and outputs[-1] == "", done.stdout
    for (code, line, expected), output in zip(blocks, outputs):
        if expected is not None:
            assert output == expected, f"{name}, the block at line {line} printed\n{output}"


def anchor(heading: str) -> str:
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(text: str) -> set[str]:
    prose = FENCE.sub("", text)
    seen: dict[str, int] = {}
    found = set()
    for heading in re.findall(r"^#{1,6} +(.+?) *#*$", prose, re.M):
        slug = anchor(heading)
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def links(text: str) -> list[str]:
    """The targets of the inline links and images outside code."""
    prose = re.sub(r"`[^`\n]*`", "", FENCE.sub("", text))
    prose = re.sub(r"^(?: {4}|\t).*$", "", prose, flags=re.M)  # indented code
    return re.findall(r"!?\[[^\]\n]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)", prose)


def broken_links(page: Path, text: str) -> list[str]:
    """What is wrong with each relative link of text, the content of page."""
    broken = []
    for target in links(text):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):  # http:, mailto: and the like
            continue
        path, _, fragment = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if path and not linked.exists():
            broken.append(f"{target}: no such file")
        elif fragment and linked.suffix == ".md" and fragment not in anchors(
                linked.read_text(encoding="utf-8") if path else text):
            broken.append(f"{target}: no heading #{fragment} in {linked.relative_to(ROOT)}")
    return broken


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_relative_links_resolve(page):
    broken = broken_links(page, page.read_text(encoding="utf-8"))
    assert not broken, "\n".join(broken)


def test_the_readme_has_examples_and_links_to_check():
    # The checks above pass trivially on a page they cannot parse.
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    assert any(expected for _, _, expected in examples(text))
    assert {"docs/speed.md", "docs/platforms.md", "docs/development.md"} <= set(links(text))


@pytest.mark.parametrize("markdown, broken", [
    ("[ok](README.md) and [ok](docs/development.md#ci)", []),
    ("[gone](docs/nowhere.md)", ["docs/nowhere.md: no such file"]),
    ("[gone](docs/speed.md#no-such-heading)",
     ["docs/speed.md#no-such-heading: no heading #no-such-heading in docs/speed.md"]),
    ("![picture](docs/missing.png)", ["docs/missing.png: no such file"]),
    ("[here](#a-heading-here)\n\n## A heading, here\n", []),
    ("[here](#elsewhere)\n\n## A heading\n", ["#elsewhere: no heading #elsewhere in probe.md"]),
    ("[web](https://example.org/x.md) and `[code](nowhere.md)`\n\n    [indented](nowhere.md)\n", []),
], ids=["resolve", "file", "anchor", "image", "own-heading", "own-missing", "not-links"])
def test_link_check_finds_what_is_broken(markdown, broken):
    # As if the text were a page beside README.md; no file is written.
    assert broken_links(ROOT / "probe.md", markdown) == broken
