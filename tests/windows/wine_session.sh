#!/usr/bin/env bash
# The Wine session of the windows-x86 tests. `start` makes each prefix once
# (about 10 s) and leaves a persistent wineserver on it, so that a run of a
# program costs 0.05-0.1 s of Wine start-up instead of 1-2.5 s; `stop` ends
# those servers. As root it does the same for a second prefix that belongs to
# an unprivileged user, for the tests that rely on file permissions.
#
#   wine_session.sh start|stop PREFIX [UNPRIVILEGED_PREFIX]
set -euo pipefail
action=$1
prefix=$2
unprivileged_prefix=${3:-}
export WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe=d

# as USER COMMAND...: COMMAND with the prefix of USER (empty: ourselves).
as() {
  local user=$1 folder=$2
  shift 2
  if [[ -z $user ]]; then
    WINEPREFIX=$folder "$@"
  else
    setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
      env HOME="$folder" WINEPREFIX="$folder" "$@"
  fi
}

sessions=("|$prefix")
if [[ -n $unprivileged_prefix && $(id -u) -eq 0 ]] && id nobody >/dev/null 2>&1; then
  sessions+=("nobody|$unprivileged_prefix")
fi

for session in "${sessions[@]}"; do
  user=${session%%|*}
  folder=${session#*|}
  case $action in
    start)
      mkdir -p "$folder"
      [[ -z $user ]] || chown "$user:$(id -g "$user")" "$folder"
      # The server outlives this script: it must not hold ctest's pipes.
      # A server that is still shutting down refuses a second one for a moment.
      for attempt in 1 2 3 4 5; do
        as "$user" "$folder" wineserver -p </dev/null >/dev/null 2>&1 && break
        sleep 1
      done
      # Makes the prefix on first use; errors of Wine's desktop parts (no
      # display here) are noise.
      as "$user" "$folder" wine cmd /c exit </dev/null >/dev/null 2>&1
      [[ -d $folder/drive_c ]] || { echo "wine_session: no Wine prefix made in $folder" >&2; exit 1; }
      ;;
    stop)
      [[ -d $folder ]] && as "$user" "$folder" wineserver -k </dev/null >/dev/null 2>&1 || true
      ;;
    *)
      echo "usage: wine_session.sh start|stop PREFIX [UNPRIVILEGED_PREFIX]" >&2
      exit 2
      ;;
  esac
done
