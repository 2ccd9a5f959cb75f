"""Shows that the loops of the vector pass are vectorised by this compiler for
this machine, and fails when one is not.

    python tools/ci/vectorised.py BUILD_DIR

BUILD_DIR is a CMake build tree configured with
CMAKE_EXPORT_COMPILE_COMMANDS=ON.  sweeps.cpp is compiled once more with the
build's own command, plus GCC's vectorisation report
(-fopt-info-vec-optimized), into /dev/null.  The loops that must vectorise
are the ones over the frequencies of a block inside `fill` in curves.hpp
(the curves, then the level); they are found in the source, not by line
number.  Each must be reported vectorised once for every alignment that
sweeps.cpp instantiates `fill` for (and once per CPU level where the pass
is cloned, so at least that many times).
"""

import json
import re
import shlex
import subprocess
import sys
from pathlib import Path


def inner_loops(curves):
    """Line numbers of the `for` loops of `fill` nested in its block loop.
    Its definition may start with attributes (`__attribute__((...)) inline`)."""
    lines = curves.read_text().splitlines()
    start = next((i for i, line in enumerate(lines)
                  if re.search(r"^(\s*|.*\)\)\s+)inline\s+std::size_t\s+fill\s*\(", line)), None)
    if start is None:
        raise SystemExit(f"vectorised: no `std::size_t fill(` definition in {curves}")
    depth, loops, opened = 0, [], False
    for i in range(start, len(lines)):
        code = lines[i].split("//", 1)[0]
        if re.match(r"\s*for\s*\(", code):
            loops.append((i + 1, len(code) - len(code.lstrip())))
        depth += code.count("{") - code.count("}")
        opened = opened or "{" in code
        if opened and depth == 0:
            break
    if not loops:
        raise SystemExit(f"vectorised: no loop in `fill` in {curves}")
    outer = min(indent for _, indent in loops)
    inner = [line for line, indent in loops if indent > outer]
    if not inner:
        raise SystemExit(f"vectorised: no loop nested in the block loop of `fill` in {curves}")
    return inner


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__)
    commands = json.loads((Path(argv[1]) / "compile_commands.json").read_text())
    entry = next((c for c in commands if c["file"].endswith("/loudspeaker/sweeps.cpp")), None)
    if entry is None:
        raise SystemExit("vectorised: sweeps.cpp is not in compile_commands.json")
    source = Path(entry["file"])
    curves = source.with_name("curves.hpp")
    alignments = len(re.findall(r"\breturn\s+fill\s*\(", source.read_text()))
    if alignments == 0:
        raise SystemExit(f"vectorised: {source} instantiates no `fill`")

    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = args.index("-o")
    args[out + 1] = "/dev/null"
    args.append("-fopt-info-vec-optimized")
    done = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"vectorised: the compiler failed on {source}")

    failed = False
    for line in inner_loops(curves):
        pattern = re.compile(rf"curves\.hpp:{line}:\d+: optimized: loop vectorized.*")
        reports = [m.group(0) for m in pattern.finditer(done.stderr)]
        for report, count in sorted({r: reports.count(r) for r in reports}.items()):
            print(f"  {count} x {report}")
        if len(reports) < alignments:
            print(f"vectorised: the loop at curves.hpp:{line} is vectorised {len(reports)} "
                  f"times, fewer than the {alignments} alignments", file=sys.stderr)
            failed = True
    if failed:
        print(done.stderr, file=sys.stderr)
        raise SystemExit(1)


if __name__ == "__main__":
    main(sys.argv)
