#!/bin/sh
# Runs the test suites from a fresh clone of the current commit in a new
# temporary folder, so that a test which reads anything outside its own
# checkout and build folders (a fixture naming this machine's build folder,
# a path of another preset's build) fails here rather than on someone
# else's machine. PRESETS picks the builds (default: host; the target
# presets need host first). KEEP=1 leaves the clone behind.
set -eu
presets=${PRESETS:-host}
jobs=${JOBS:-8}
source=$(git rev-parse --show-toplevel)
clone=$(mktemp -d "${TMPDIR:-/tmp}/threeworkers-clone-XXXXXX")
if [ "${KEEP:-0}" != 1 ]; then
  trap 'rm -rf "$clone"' EXIT
  trap 'exit 1' INT TERM
fi
git clone --quiet --no-hardlinks "$source" "$clone"
git -C "$clone" checkout --quiet "$(git -C "$source" rev-parse HEAD)"
echo "== clone of $(git -C "$source" rev-parse --short HEAD) in $clone"
cd "$clone"
for preset in $presets; do
  echo "== tests: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
  ctest --preset "$preset" -j "$jobs"
done
