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
With --budget, the whole check ends once that many seconds have passed
since --since (a time.time() stamp; by default the checker's own start, and
scripts/check-includes.sh passes the time before it configured): files are
looked at the most recently committed (and the uncommitted) first, as a
forgotten include comes with a change, each key made only when its file's
turn comes, no file is started after the budget's end and a parse still
running then is stopped. The files left wait for the next run. Prints each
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
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait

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


@functools.lru_cache(maxsize=None)
def is_repository_file(path):
    return os.path.isfile(os.path.join(ROOT, path))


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
                    if candidate not in seen and is_repository_file(candidate):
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
    parser.add_argument("--budget", type=float, default=None,
                        help="seconds after --since at which the whole check ends")
    parser.add_argument("--since", type=float, default=None,
                        help="when the budget's time began (time.time()); by default now")
    parser.add_argument("--cache", default=None, help="where passing files are remembered")
    options = parser.parse_args()
    since = time.time() if options.since is None else options.since
    deadline = None if options.budget is None else since + options.budget

    def remaining():
        return None if deadline is None else deadline - time.time()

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

    # Each file's compile is only named here; its key (which reads every file
    # it reaches) is made when its turn comes, so that a short budget is not
    # spent on keys of files it never reaches.
    work = []
    for header in sorted(headers):
        entry = flags_for(header)
        if entry is None:
            print(f"{header}: no compile command in its folder or above it", file=sys.stderr)
            continue
        work.append((header, entry, None))
    for path, entry in sorted(sources, key=lambda source: source[0]):
        work.append((path, entry, entry["file"]))
    times = commit_times()
    work.sort(key=lambda item: (-times.get(item[0], 0), item[0]))

    scratch = tempfile.mkdtemp(prefix="check-includes-")
    reach = Reach()
    compilers = {}

    def prepared(item):
        """The parse a file needs, or None when it passed unchanged."""
        name, entry, unit = item
        arguments = compile_arguments(entry)
        if arguments[0] not in compilers:
            compilers[arguments[0]] = compiler_identity(arguments)
        key = reach.key(name, arguments, compilers[arguments[0]])
        if os.path.exists(os.path.join(cache, key)):
            return None
        if unit is None:
            unit = os.path.join(scratch, name.replace("/", "_") + ".cpp")
            with open(unit, "w") as file:
                file.write(f'#include "{name}"\n')
        return name, arguments, unit, entry["directory"], key

    def run(parse):
        name, arguments, unit, directory, key = parse
        left = remaining()
        if left is not None and left <= 0:
            return name, None, ""
        try:
            done = subprocess.run(arguments + ["-fsyntax-only", unit], cwd=directory, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, timeout=left)
        except subprocess.TimeoutExpired:
            # The budget ended during the parse: the compiler is stopped and
            # the file waits for the next run.
            return name, None, ""
        if done.returncode == 0:
            open(os.path.join(cache, key), "w").close()
        return name, done.returncode, done.stdout

    unchanged = 0
    parsed = 0
    failures = 0
    stopped = 0
    looked_at = 0
    with ThreadPoolExecutor(max_workers=options.jobs) as pool:
        running = set()
        for item in work:
            left = remaining()
            if left is not None and left <= 0:
                break
            looked_at += 1
            parse = prepared(item)
            if parse is None:
                unchanged += 1
                continue
            while len(running) >= options.jobs:
                done, running = wait(running, return_when=FIRST_COMPLETED)
                for future in done:
                    parsed, failures, stopped = tally(future.result(), parsed, failures, stopped)
            running.add(pool.submit(run, parse))
        for future in running:
            parsed, failures, stopped = tally(future.result(), parsed, failures, stopped)
    for name in os.listdir(scratch):
        os.remove(os.path.join(scratch, name))
    os.rmdir(scratch)
    left = len(work) - looked_at + stopped
    print(f"check-includes: {len(work)} files, {unchanged} unchanged since they passed, "
          f"{parsed} parsed, {failures} failed, {left} left for the next run "
          f"({time.time() - since:.0f} s)")
    return 1 if failures else 0


def tally(outcome, parsed, failures, stopped):
    """Counts one parse's outcome and prints a failure's first errors."""
    name, status, output = outcome
    if status is None:
        return parsed, failures, stopped + 1
    if status != 0:
        failures += 1
        print(f"{name}: does not compile on its own", file=sys.stderr)
        for line in [line for line in output.splitlines() if "error:" in line][:5]:
            print(f"  {line}", file=sys.stderr)
    return parsed + 1, failures, stopped


if __name__ == "__main__":
    sys.exit(main())
