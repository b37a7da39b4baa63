#!/usr/bin/env python3
"""Checks that every header compiles on its own and that every source file
compiles outside a unity batch. The presets compile eight files as one, so
an include that one file forgets is supplied by another, and the tree then
builds only in batches.

    scripts/check-includes.py BUILD_DIR [--jobs N] [--budget SECONDS] [--cache DIR]

BUILD_DIR holds a compile_commands.json made without unity batches
(-DCMAKE_UNITY_BUILD=OFF; configuring is enough, nothing is built). Each
file is only parsed (-fsyntax-only) with the flags of its own target: a
source with its own; a header with those of a source that includes it,
else of the nearest folder above it (or below it) that has a source.

Parsing the whole tree costs about an hour of one core (3 to 4 s a file,
the JSON, Asio and Qt headers), so a file that passed is remembered in the
cache folder under a key made of its flags, the compiler, its own text and
the text of every file of this repository that it reaches through
`#include "..."`: only what changed is parsed again.
With --budget, no new file is started once that many seconds have passed;
the files left wait for the next run, the most recently committed (and the
uncommitted) first, as a forgotten include comes with a change. Prints each
failing file with the compiler's first errors; exits 1 when any failed.
"""

import argparse
import functools
import hashlib
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
# Folders that hold no code of ours to check (scripts/testdata holds
# layering fixtures that break the rules on purpose).
SKIPPED = ("build/", "scripts/", ".git/")
# The launcher and the output are dropped: nothing is written.
LAUNCHERS = ("ccache", "ccache-launcher", "sccache")


def compile_arguments(entry):
    arguments = entry.get("arguments") or shlex.split(entry["command"])
    while arguments and os.path.basename(arguments[0]) in LAUNCHERS:
        arguments = arguments[1:]
    kept = []
    skip = False
    for argument in arguments:
        if skip:
            skip = False
            continue
        if argument in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if argument in ("-c", "-MD", "-MMD") or argument == entry["file"]:
            continue
        kept.append(argument)
    return kept


def relative(path):
    return os.path.relpath(os.path.realpath(path), ROOT)


@functools.lru_cache(maxsize=None)
def quoted_includes(path):
    """The `#include "..."` names of a file of the repository."""
    names = []
    try:
        with open(os.path.join(ROOT, path), errors="replace") as file:
            for line in file:
                line = line.strip()
                if line.startswith('#include "'):
                    names.append(line[len('#include "'):].split('"', 1)[0])
    except OSError:
        pass
    return tuple(names)


class Reach:
    """The repository files a file reaches through quoted includes, and a
    digest of all their texts."""

    def __init__(self):
        self.digests = {}
        self.closures = {}

    def digest(self, path):
        if path not in self.digests:
            try:
                with open(os.path.join(ROOT, path), "rb") as file:
                    self.digests[path] = hashlib.sha256(file.read()).hexdigest()
            except OSError:
                self.digests[path] = "missing"
        return self.digests[path]

    def closure(self, path):
        if path in self.closures:
            return self.closures[path]
        seen = {path}
        pending = [path]
        while pending:
            current = pending.pop()
            for name in quoted_includes(current):
                # Rooted at the repository, or beside the including file.
                for candidate in (name, os.path.normpath(os.path.join(os.path.dirname(current), name))):
                    if candidate not in seen and os.path.isfile(os.path.join(ROOT, candidate)):
                        seen.add(candidate)
                        pending.append(candidate)
                        break
        self.closures[path] = sorted(seen)
        return self.closures[path]

    def key(self, path, arguments, compiler):
        hasher = hashlib.sha256()
        # The tree's own folder is left out, so that a file that passed in one
        # clone has passed in every clone (CI's fresh one too).
        hasher.update("\0".join(argument.replace(ROOT, "") for argument in arguments).encode())
        hasher.update(compiler.encode())
        for reached in self.closure(path):
            hasher.update(f"\0{reached}\0{self.digest(reached)}".encode())
        return hasher.hexdigest()


def commit_times():
    """Each file's newest commit time among the recent commits; the files
    with uncommitted changes newest of all."""
    times = {}
    try:
        log = subprocess.run(["git", "-C", ROOT, "log", "-n", "400", "--format=@%ct", "--name-only"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        stamp = 0
        for line in log.splitlines():
            if line.startswith("@"):
                stamp = int(line[1:])
            elif line and line not in times:
                times[line] = stamp
        changed = subprocess.run(["git", "-C", ROOT, "status", "--porcelain"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True).stdout
        for line in changed.splitlines():
            times[line[3:].strip()] = float("inf")
    except OSError:
        pass
    return times


def compiler_identity(arguments):
    try:
        return subprocess.run([arguments[0], "--version"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True).stdout
    except OSError:
        return arguments[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--budget", type=float, default=None, help="seconds after which no new file is started")
    parser.add_argument("--cache", default=None, help="where passing files are remembered")
    options = parser.parse_args()
    started = time.monotonic()
    cache = options.cache or os.path.join(options.build, "include-check-cache")
    os.makedirs(cache, exist_ok=True)

    with open(os.path.join(options.build, "compile_commands.json")) as file:
        entries = json.load(file)
    # A folder's flags: its library's source if it has one, else any (tests).
    folders = {}
    sources = []
    for entry in entries:
        path = relative(os.path.join(entry.get("directory", ""), entry["file"]))
        if path.startswith("..") or path.startswith(SKIPPED):
            continue
        if "/Unity/" in path or os.path.basename(path).startswith("unity_"):
            sys.exit(f"{options.build}: configured with unity batches; configure with -DCMAKE_UNITY_BUILD=OFF")
        entry = dict(entry, file=os.path.join(entry.get("directory", ""), entry["file"]))
        sources.append((path, entry))
        folder = os.path.dirname(path)
        is_test = "Test" in os.path.basename(path) or "Benchmark" in os.path.basename(path)
        if folder not in folders or (folders[folder][0] and not is_test):
            folders[folder] = (is_test, entry)
    # A header takes the flags of a source that includes it, so that it sees
    # what that target defines (the test binaries name their programs).
    includers = {}
    for path, entry in sources:
        for name in quoted_includes(path):
            includers.setdefault(name, entry)

    headers = []
    for directory, subdirectories, files in os.walk(ROOT):
        path = relative(directory)
        subdirectories[:] = [
            name for name in subdirectories
            if not name.startswith(".") and not (os.path.normpath(os.path.join(path, name)) + "/").startswith(SKIPPED)
        ]
        headers.extend(os.path.normpath(os.path.join(path, name)) for name in files if name.endswith(".h"))

    def flags_for(path):
        if path in includers:
            return includers[path]
        folder = os.path.dirname(path)
        while True:
            if folder in folders:
                return folders[folder][1]
            # A folder whose sources all lie in sub-folders (platform/).
            below = sorted(name for name in folders if name.startswith(folder + "/"))
            if below:
                return folders[below[0]][1]
            if not folder:
                return None
            folder = os.path.dirname(folder)

    scratch = tempfile.mkdtemp(prefix="check-includes-")
    reach = Reach()
    compilers = {}
    work = []
    for header in sorted(headers):
        entry = flags_for(header)
        if entry is None:
            print(f"{header}: no compile command in its folder or above it", file=sys.stderr)
            continue
        unit = os.path.join(scratch, header.replace("/", "_") + ".cpp")
        with open(unit, "w") as file:
            file.write(f'#include "{header}"\n')
        work.append((header, compile_arguments(entry), unit, entry["directory"]))
    for path, entry in sorted(sources, key=lambda source: source[0]):
        work.append((path, compile_arguments(entry), entry["file"], entry["directory"]))

    pending = []
    for name, arguments, unit, directory in work:
        if arguments[0] not in compilers:
            compilers[arguments[0]] = compiler_identity(arguments)
        compiler = compilers[arguments[0]]
        key = reach.key(name, arguments, compiler)
        if not os.path.exists(os.path.join(cache, key)):
            pending.append((name, arguments, unit, directory, key))
    times = commit_times()
    pending.sort(key=lambda item: (-times.get(item[0], 0), item[0]))

    def run(item):
        name, arguments, unit, directory, key = item
        if options.budget is not None and time.monotonic() - started > options.budget:
            return name, None, ""
        done = subprocess.run(arguments + ["-fsyntax-only", unit], cwd=directory, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        if done.returncode == 0:
            open(os.path.join(cache, key), "w").close()
        return name, done.returncode, done.stdout

    failures = 0
    left = 0
    with ThreadPoolExecutor(max_workers=options.jobs) as pool:
        for name, status, output in pool.map(run, pending):
            if status is None:
                left += 1
            elif status != 0:
                failures += 1
                print(f"{name}: does not compile on its own", file=sys.stderr)
                for line in [line for line in output.splitlines() if "error:" in line][:5]:
                    print(f"  {line}", file=sys.stderr)
    for name in os.listdir(scratch):
        os.remove(os.path.join(scratch, name))
    os.rmdir(scratch)
    print(f"check-includes: {len(work)} files, {len(work) - len(pending)} unchanged since they passed, "
          f"{len(pending) - left} parsed, {failures} failed, {left} left for the next run "
          f"({time.monotonic() - started:.0f} s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
