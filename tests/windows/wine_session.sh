#!/usr/bin/env bash
# The Wine session of the windows-x86 tests. `start` makes a prefix once
# (about 10 s) and leaves a persistent wineserver on it, so that a run of a
# program costs 0.05-0.1 s of Wine start-up instead of 1-2.5 s; `stop` ends
# that server.
#
# As root, `start-unprivileged` does the same for the unprivileged user the
# tests that rely on file permissions run as. What that user needs must not
# depend on where the checkout is (a clone in a 0700 folder, root's home):
# it gets a private folder of the run, outside the build, owned by that user
# and closed to everyone else, holding its prefix and a copy of the programs
# and DLLs of the build folder. LINK, in the build folder, names that folder
# for the tests; `stop-unprivileged` ends its server and removes both.
#
#   wine_session.sh start|stop PREFIX
#   wine_session.sh start-unprivileged LINK PROGRAM_FOLDER
#   wine_session.sh stop-unprivileged LINK
set -euo pipefail
action=${1:-}
export WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe=d
unprivileged_user=nobody

usage() {
  echo "usage: wine_session.sh start|stop PREFIX | start-unprivileged LINK PROGRAM_FOLDER | stop-unprivileged LINK" >&2
  exit 2
}

# as USER PREFIX COMMAND...: COMMAND with WINEPREFIX=PREFIX as USER (empty: ourselves), another
# user with HOME and TMPDIR in the folder above it, its own.
as() {
  local user=$1 prefix=$2
  shift 2
  if [[ -z $user ]]; then
    WINEPREFIX=$prefix "$@"
  else
    setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
      env HOME="$(dirname "$prefix")" TMPDIR="$(dirname "$prefix")" WINEPREFIX="$prefix" "$@"
  fi
}

# start_server USER PREFIX: a persistent wineserver on PREFIX, which it makes on first use.
start_server() {
  local user=$1 prefix=$2
  # The server outlives this script: it must not hold ctest's pipes.
  # A server that is still shutting down refuses a second one for a moment.
  for attempt in 1 2 3 4 5; do
    as "$user" "$prefix" wineserver -p </dev/null >/dev/null 2>&1 && break
    sleep 1
  done
  # Errors of Wine's desktop parts (no display here) are noise.
  as "$user" "$prefix" wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  [[ -d $prefix/drive_c ]] || { echo "wine_session: no Wine prefix made in $prefix" >&2; return 1; }
}

# stop_unprivileged LINK: the server of the folder LINK names ended, the folder and LINK removed.
stop_unprivileged() {
  local link=$1 folder
  [[ -L $link ]] || return 0
  folder=$(readlink "$link")
  # Only a folder this script made: a private one of the user, under its name pattern.
  if [[ $(basename "$folder") == threeworkers-wine-* && -d $folder && ! -L $folder &&
        $(stat -c %u "$folder") == "$(id -u "$unprivileged_user")" ]]; then
    as "$unprivileged_user" "$folder/prefix" wineserver -k </dev/null >/dev/null 2>&1 || true
    rm -rf -- "$folder"
  fi
  rm -f -- "$link"
}

case $action in
  start)
    [[ $# -eq 2 ]] || usage
    mkdir -p "$2"
    start_server "" "$2" || exit 1
    ;;
  stop)
    [[ $# -eq 2 ]] || usage
    [[ -d $2 ]] && as "" "$2" wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  start-unprivileged)
    [[ $# -eq 3 ]] || usage
    link=$2 programs=$3
    # Only root can act as another user, and root ignores file permissions:
    # without it the tests that need them are skipped and say why.
    if [[ $(id -u) -ne 0 ]] || ! id "$unprivileged_user" >/dev/null 2>&1; then
      stop_unprivileged "$link"
      exit 0
    fi
    # What an interrupted run left.
    stop_unprivileged "$link"
    uid=$(id -u "$unprivileged_user")
    gid=$(id -g "$unprivileged_user")
    # TMPDIR may lie in a folder of root's own; /tmp is every user's.
    folder=
    for parent in ${TMPDIR:+"$TMPDIR"} /tmp; do
      candidate=$(mktemp -d "$parent/threeworkers-wine-XXXXXX") || continue
      chown "$uid:$gid" "$candidate"
      if as "$unprivileged_user" "$candidate/prefix" test -w "$candidate" -a -x "$candidate"; then
        folder=$candidate
        break
      fi
      rm -rf -- "$candidate"
    done
    if [[ -z $folder ]]; then
      echo "wine_session: $unprivileged_user can enter no temporary folder (TMPDIR, /tmp) for its Wine prefix" >&2
      exit 1
    fi
    ln -sfn -- "$folder" "$link"
    mkdir "$folder/bin"
    cp -- "$programs"/*.exe "$programs"/*.dll "$folder/bin/"
    chown -R "$uid:$gid" "$folder"
    chmod 0700 "$folder"
    mkdir "$folder/prefix"
    chown "$uid:$gid" "$folder/prefix"
    start_server "$unprivileged_user" "$folder/prefix" || { stop_unprivileged "$link"; exit 1; }
    ;;
  stop-unprivileged)
    [[ $# -eq 2 ]] || usage
    stop_unprivileged "$2"
    ;;
  *)
    usage
    ;;
esac
