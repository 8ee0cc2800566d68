#!/usr/bin/env bash
# Packs the Windows programs into one zip: the seven .exe files, README.md
# and WINDOWS.md (where the plugins go, where they log, the simulators in a
# console), and the documents and examples the README links to in docs/.
# The zip lands in <build>/package/.
#
# Usage: scripts/windows-package.sh [WINDOWS_BUILD_DIR]   (after make windows)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WBUILD="$(cd "${1:-$ROOT/build-windows}" && pwd)"
VERSION="$(sed -n 's/^project(cms_output_plugins VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")"
NAME="cms-output-plugins-$VERSION-windows-x64"
STAGE="$WBUILD/package/$NAME"

rm -rf "$STAGE" "$WBUILD/package/$NAME.zip"
mkdir -p "$STAGE"
for program in pomerin manitou tavisk movara ketlin converter-sim receiver-sim; do
  exe="$(find "$WBUILD/src" -name "$program.exe" -print -quit)"
  if [[ -z "$exe" ]]; then
    echo "windows-package: $program.exe is missing; run make windows" >&2
    exit 1
  fi
  # Symbols stay in the build; the package carries the programs alone.
  x86_64-w64-mingw32-strip -o "$STAGE/$program.exe" "$exe"
done
cp "$ROOT/README.md" "$STAGE/README.md"
cp "$ROOT/docs/WINDOWS.md" "$STAGE/WINDOWS.md"
# The documents the README links to, where its links look for them.
mkdir -p "$STAGE/docs"
cp "$ROOT"/docs/*.md "$STAGE/docs/"
cp -r "$ROOT/docs/examples" "$STAGE/docs/examples"
(cd "$WBUILD/package" && zip -q -r "$NAME.zip" "$NAME")
echo "$WBUILD/package/$NAME.zip"
