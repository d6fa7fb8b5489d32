# The Windows program under Wine: threeworkers.exe recording through
# Ombrel110.dll beside threeworkers-plain.exe, alternating, each run in a
# fresh folder; Wine's counter runs at 10 MHz, so worker 1's time has 0.1 us
# steps. Standard output is in text mode: "\r\n" per line.

windows=$(realpath -m "$(folder windows-x86)")
report_times=$(folder host)/bench/report_times

wine_run() {  # exe folder [setting] -> "T1 T2 T3"
  (cd "$2" && env ${3:+"$3"} WINEPREFIX="$windows/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe=d \
    wine "$windows/$1" < /dev/null | tr -d '\r') | "$report_times"
}

# Wine 8 now and then loses a run on the way out ("wine client error"):
# such a run is made again, up to three tries.
wine_try() {  # exe setting file
  local try run line
  for try in 1 2 3; do
    run=$(mktemp -d "$work/run.XXXXXX")
    if line=$(wine_run "$1" "$run" "$2" 2> /dev/null); then
      echo "$line" >> "$3"
      rm -rf "$run"
      return 0
    fi
    rm -rf "$run"
    echo "run-benchmarks: note: a run of $1 under Wine failed (try $try of 3)" >&2
  done
  return 1
}

if [[ -x $windows/threeworkers.exe && -f $windows/Ombrel110.dll ]] && command -v wine > /dev/null; then
  need "$report_times"
  # One wineserver for the series spares each run its start.
  WINEPREFIX="$windows/wine-prefix" wineserver -p 2> /dev/null || true
  : > "$work/wine-plain.txt"
  : > "$work/wine-probed.txt"
  for ((i = 0; i < pairs; i++)); do
    wine_try threeworkers-plain.exe "" "$work/wine-plain.txt" || break
    wine_try threeworkers.exe OMBREL_OUTPUT=run.trace "$work/wine-probed.txt" || break
  done
  WINEPREFIX="$windows/wine-prefix" wineserver -k 2> /dev/null || true
  echo "== windows-x86 under Wine: threeworkers.exe over threeworkers-plain.exe, median of $pairs alternating runs each"
  printf "%-7s %12s %12s %8s\n" worker "plain s" "probed s" ratio
  for k in 1 2 3; do
    p=$(cut -d' ' -f$k "$work/wine-plain.txt" | median)
    q=$(cut -d' ' -f$k "$work/wine-probed.txt" | median)
    printf "%-7s %12.6f %12.6f %8s\n" "T$k" "$p" "$q" "$(compute 'if (p > 0) printf "%.2fx", q / p; else printf "-"' p="$p" q="$q")"
    if [[ $k == 1 ]]; then
      format="%-10s worker 1 under Wine: %.2fx its plain time (%.6f s against %.6f s; the goal of 1.25x "
      format+="is set for Linux, shown here beside it)\n"
      summary "$format" \
        windows-x86 "$(compute 'print q / p' p="$p" q="$q")" "$q" "$p"
    fi
  done
  echo
fi
