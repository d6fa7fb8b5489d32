#!/usr/bin/env bash
# Runs the program in a scratch folder under build/ (never in the source tree)
# and says where its data file is.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program="$top/build/linux-x86/threeworkers"
scratch="$top/build/run/linux-x86"
mkdir -p "$scratch"
cd "$scratch"
status=0
"$program" || status=$?
echo
echo "exit status: $status"
echo "data file:   $scratch/DoWork_with_Files.bin ($(stat -c %s DoWork_with_Files.bin 2>/dev/null || echo 0) bytes)"
exit "$status"
