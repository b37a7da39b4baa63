#!/usr/bin/env bash
# Checks every `#include "folder/..."` of the tree against the layer table in
# docs/architecture.md and fails on an include the table does not allow,
# naming the file and line. It also checks that each library's
# `vesk_library()` call declares exactly the libraries of ours that its
# sources (tests aside) include, and that no CMakeLists.txt (bench/ and
# fuzz/ included) names a source file of another folder: a file is named
# from its own folder or a sub-folder without a CMakeLists.txt of its own,
# never through "..". And the map must name every service folder: each
# sub-folder of platform/ that holds sources has a row of the table in the
# "Platform layer" section (its first cell, `name/`), test fixtures
# (platform/testing/) aside. No service folder of platform/ includes
# platform/desktop/, which composes them (simulated/, the other desktop,
# and tests aside).
#
#   scripts/check-layering.sh [root]     (default: this repository)
#
# How the table is read (the "Layers" section, one row per library folder):
# - the first cell names the folder; a folder below another one that has its
#   own row (`observability/vocabulary/`) is a layer of its own, any other
#   sub-folder belongs to the row above it (`platform/audio/` is `platform/`);
# - the "may use" cell lists folders before an optional ":" and its comment;
#   "nothing of ours" lists none, "everything above" every row above it; a
#   listed folder brings the layers inside it (listing `observability/`
#   allows `observability/vocabulary/`) whose rows stand above its own.
# A file may include its own layer and what its row lists. Test files (a
# name with "Test" in it, or any file in a `testing/` folder) may also
# include `test_support/`. Folders outside
# the table may not hold sources, except the tools that may use every
# library (bench/, fuzz/) and scripts/ (whose fixtures break the rules on
# purpose).
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
table=docs/architecture.md
if [ ! -f "$table" ]; then
  echo "check-layering: no $table under $root" >&2
  exit 2
fi

# Sources and CMake files, relative to the root, in a stable order.
files() {
  find . -mindepth 1 \( -name '.*' -o -path './build*' -o -path ./bench -o -path ./fuzz \
                        -o -path ./scripts \) -prune -o -type f \( "$@" \) -print0 |
    sed -z 's|^\./||' | LC_ALL=C sort -z
}
mapfile -d '' sources < <(files -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc')
mapfile -d '' cmakeFiles < <(files -name CMakeLists.txt)
# The tools' CMake files too, for the source lists alone.
for tool in bench fuzz; do
  if [ -f "$tool/CMakeLists.txt" ]; then
    cmakeFiles+=("$tool/CMakeLists.txt")
  fi
done
if [ "${#sources[@]}" -eq 0 ]; then
  echo "check-layering: no sources under $root" >&2
  exit 2
fi

# mawk and gawk alike: no extensions.
LC_ALL=C awk '
function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
function folder(s) { s = trim(s); gsub(/`/, "", s); sub(/\/+$/, "", s); return trim(s) }
function fail(message) { print message; failures++ }
# Whether the layer `owner` may include the layer `target`: its own, one
# it lists, or one inside a folder it lists whose row stands above the
# row of the owner (edges only point down the table).
function mayUse(owner, target,    i) {
  if (target == owner)
    return 1
  for (i = 1; i <= rowCount; i++)
    if (allowed[owner, rows[i]] && (target == rows[i] ||
        (index(target, rows[i] "/") == 1 && rowIndex[target] < rowIndex[owner])))
      return 1
  return 0
}
# The row that owns a path: the longest row folder that is a prefix of it.
function layerOf(path,    i, best) {
  best = ""
  for (i = 1; i <= rowCount; i++)
    if (index(path, rows[i] "/") == 1 && length(rows[i]) > length(best))
      best = rows[i]
  return best
}
function readRow(line,    cells, n, name, uses, i, item, items, m) {
  n = split(line, cells, "|")
  if (n < 5)
    return
  name = folder(cells[2])
  if (name == "" || name == "folder" || name ~ /^-+$/)
    return
  rows[++rowCount] = name
  rowIndex[name] = rowCount
  if (match(cells[3], /vesk_[A-Za-z0-9_]+/))
    layerOfLibrary[substr(cells[3], RSTART, RLENGTH)] = name
  uses = cells[4]
  gsub(/`/, "", uses)
  if (uses ~ /everything above/) {
    for (i = 1; i < rowCount; i++)
      allowed[name, rows[i]] = 1
    allowedText[name] = "everything above"
    return
  }
  sub(/:.*/, "", uses)
  uses = trim(uses)
  allowedText[name] = uses
  if (uses == "nothing of ours")
    return
  m = split(uses, items, ",")
  for (i = 1; i <= m; i++) {
    item = folder(items[i])
    pending[name, item] = FNR
    allowed[name, item] = 1
  }
}
# A row of the platform table: the first backquoted name of its first cell.
function readPlatformRow(line,    cells, n, name) {
  n = split(line, cells, "|")
  if (n < 3 || !match(cells[2], /`[^`]*`/))
    return
  name = substr(cells[2], RSTART + 1, RLENGTH - 2)
  sub(/\/+$/, "", name)
  if (name != "")
    platformRow[name] = 1
}
FILENAME == table {
  if ($0 ~ /^## /) {
    inLayers = ($0 ~ /^## Layers[ \t]*$/)
    inPlatform = ($0 ~ /^## Platform layer[ \t]*$/)
  } else if (inLayers && $0 ~ /^\|/)
    readRow($0)
  else if (inPlatform && $0 ~ /^\|/)
    readPlatformRow($0)
  next
}
!tableChecked {
  tableChecked = 1
  if (rowCount == 0) {
    print table ": the Layers section holds no table"
    exit 2
  }
  # Every folder a row lists must have a row of its own.
  for (key in pending) {
    split(key, pair, SUBSEP)
    if (layerOf(pair[2] "/") != pair[2])
      fail(table ":" pending[key] ": the row of " pair[1] "/ lists " pair[2] \
           ", which has no row")
  }
}
FILENAME ~ /(^|\/)CMakeLists\.txt$/ {
  if (FNR == 1) {
    cmakeFolder = FILENAME
    sub(/\/?CMakeLists\.txt$/, "", cmakeFolder)
    hasCMake[cmakeFolder] = 1
  }
  line = $0
  sub(/#.*/, "", line)
  while (match(line, /[A-Za-z0-9_.\/${}-]+\.(cpp|cc|h|hpp)/)) {
    sourceRefs[FILENAME, FNR] = substr(line, RSTART, RLENGTH)
    sourceRefFolder[FILENAME, FNR] = cmakeFolder
    line = substr(line, RSTART + RLENGTH)
  }
  if ($0 ~ /^[ \t]*vesk_library[ \t]*\(/) {
    inLibrary = 1
    libraryLayer = layerOf(FILENAME)
    libraryFile[libraryLayer] = FILENAME
    sub(/^[ \t]*vesk_library[ \t]*\([ \t]*/, "")
    libraryName[libraryLayer] = $0
    sub(/[ \t)].*$/, "", libraryName[libraryLayer])
    sub(/^[^ \t)]*/, "")
  }
  if (inLibrary) {
    line = $0
    sub(/#.*/, "", line)
    while (match(line, /vesk_[A-Za-z0-9_]+/)) {
      declared[libraryLayer, substr(line, RSTART, RLENGTH)] = FNR
      line = substr(line, RSTART + RLENGTH)
    }
    if ($0 ~ /\)/)
      inLibrary = 0
  }
  next
}
FNR == 1 {
  owner = layerOf(FILENAME)
  isTest = (FILENAME ~ /Test[^\/]*$/ || FILENAME ~ /(^|\/)testing\//)
  if (match(FILENAME, /^platform\/[^\/]+\//)) {
    service = substr(FILENAME, 10, RLENGTH - 10)
    if (service != "testing" && !(service in platformRow) && !(service in unmapped)) {
      unmapped[service] = 1
      fail(FILENAME ": platform/" service "/ holds sources but has no row in the platform table of " table)
    }
  }
  if (owner == "") {
    top = FILENAME
    sub(/\/.*/, "", top)
    if (!(top in unlisted)) {
      unlisted[top] = 1
      fail(FILENAME ": " top "/ holds sources but has no row in the layer table")
    }
  }
}
owner != "" && /^[ \t]*#[ \t]*include[ \t]*"[^"]*\/[^"]*"/ {
  path = $0
  sub(/^[^"]*"/, "", path)
  sub(/".*$/, "", path)
  target = layerOf(path)
  # The desktop composes the services of platform/, so none of them looks
  # up at it; only simulated/, the other desktop, is made from it. Tests,
  # which drive a service through a whole desktop, aside.
  if (!isTest && index(path, "platform/desktop/") == 1 && match(FILENAME, /^platform\/[^\/]+\//)) {
    from = substr(FILENAME, 10, RLENGTH - 10)
    if (from != "desktop" && from != "simulated")
      fail(FILENAME ":" FNR ": platform/" from "/ may not include \"" path "\": the desktop composes the services of platform/, which never include it")
  }
  if (target != owner && !isTest && !((owner, target) in firstUse))
    firstUse[owner, target] = FILENAME ":" FNR
  if (mayUse(owner, target))
    next
  if (target == "test_support" && isTest)
    next
  if (target == "")
    fail(FILENAME ":" FNR ": " owner "/ includes \"" path "\", a folder the layer table does not name")
  else
    fail(FILENAME ":" FNR ": " owner "/ may not include \"" path "\" (" target "/); the layer table lets it use: " allowedText[owner])
}
END {
  # A source list names files of its own folder and of sub-folders that
  # have no CMakeLists.txt of their own.
  for (key in sourceRefs) {
    split(key, pair, SUBSEP)
    named = sourceRefs[key]
    # A source the build writes into the build folder of the same folder is its own.
    if (named ~ /^\$\{CMAKE_CURRENT_BINARY_DIR\}\/[^\/]+$/)
      continue
    if (named ~ /(^|\/)\.\.(\/|$)/ || named ~ /^\// || named ~ /\$\{/) {
      fail(pair[1] ":" pair[2] ": names \"" named "\", a file of another folder; link that folder'"'"'s library instead")
      continue
    }
    base = sourceRefFolder[key]
    rest = named
    while (match(rest, /\//)) {
      base = (base == "" ? "" : base "/") substr(rest, 1, RSTART - 1)
      rest = substr(rest, RSTART + 1)
      if (base in hasCMake) {
        fail(pair[1] ":" pair[2] ": names \"" named "\", a file of " base "/, which has a CMakeLists.txt of its own; link its library instead")
        break
      }
    }
  }
  for (library in layerOfLibrary)
    libraryOfLayer[layerOfLibrary[library]] = library
  for (key in firstUse) {
    split(key, pair, SUBSEP)
    if ((pair[1] in libraryFile) && (pair[2] in libraryOfLayer) &&
        !((pair[1], libraryOfLayer[pair[2]]) in declared))
      fail(libraryFile[pair[1]] ": " libraryName[pair[1]] " does not declare " \
           libraryOfLayer[pair[2]] ", which " firstUse[key] " uses")
  }
  for (key in declared) {
    split(key, pair, SUBSEP)
    if ((pair[2] in layerOfLibrary) && pair[2] != libraryName[pair[1]] &&
        !((pair[1], layerOfLibrary[pair[2]]) in firstUse))
      fail(libraryFile[pair[1]] ":" declared[key] ": " libraryName[pair[1]] " declares " pair[2] \
           ", but no source of it includes " layerOfLibrary[pair[2]] "/")
  }
  exit failures ? 1 : 0
}
' table="$table" "$table" "${cmakeFiles[@]}" "${sources[@]}" | LC_ALL=C sort
