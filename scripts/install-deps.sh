#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is missing.
# As root it runs apt-get; otherwise it prints the command to run and fails.
set -euo pipefail

packages=(
  build-essential g++ g++-multilib cmake ninja-build
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcapstone-dev libelf-dev libdw-dev zlib1g-dev libarchive-dev libcli11-dev
  llvm-14-tools libxml2-utils valgrind golang-go clang libclang-rt-14-dev
  util-linux binutils gdb uftrace
  chromium
  # the tests of the manual pages (and of their install) and of the zsh completion
  groff-base man-db zsh
  # the terminal browser (ncurses) and its tests, which drive it in tmux
  libncurses-dev tmux
)

# The windows-x86 target: the mingw-w64 cross compiler and Wine, whose 32-bit
# half comes from Debian's i386 architecture (added once, before apt-get update).
packages+=(g++-mingw-w64-i686 wine wine32:i386)
if [[ $(id -u) -eq 0 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi

# `--bench FOLDER`: what `make bench` needs beyond the tests: uftrace for
# 32-bit programs, whose i386 package cannot stand beside the amd64 one (both
# are /usr/bin/uftrace), so it is unpacked into FOLDER instead of installed;
# its own libraries are installed as usual.
uftrace_i386=
if [[ ${1:-} == --bench ]]; then
  uftrace_i386=${2:?install-deps: --bench needs a folder to unpack uftrace:i386 into}
  packages+=(libncursesw6:i386 libtinfo6:i386)
fi

unpack_uftrace_i386() {
  [[ -z $uftrace_i386 || -x $uftrace_i386/usr/bin/uftrace ]] && return 0
  local download
  download=$(mktemp -d)
  if (cd "$download" && apt-get download uftrace:i386 > /dev/null 2>&1); then
    mkdir -p "$uftrace_i386"
    dpkg-deb -x "$download"/uftrace_*_i386.deb "$uftrace_i386"
  else
    echo "install-deps: note: uftrace:i386 could not be downloaded; the i386 peer is left out" >&2
  fi
  rm -rf "$download"
}

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  unpack_uftrace_i386
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: reading the package lists" >&2
apt-get update -qq
# apt-get's own output is long; what a waiting user needs is each package as
# it is set up, counted against the packages being installed in all.
apt-get install -y --no-install-recommends "${missing[@]}" 2>&1 | awk '
  /^[0-9]+ upgraded, [0-9]+ newly installed/ { total = $3 + $1; print "install-deps: " total " packages to download and set up" > "/dev/stderr"; fflush("/dev/stderr") }
  /^Get:[0-9]+ / { got++; if (got % 25 == 0) { print "install-deps: downloaded " got " of " total > "/dev/stderr"; fflush("/dev/stderr") } }
  /^Setting up / { done++; printf "install-deps: [%d/%d] %s\n", done, total, $3 > "/dev/stderr"; fflush("/dev/stderr") }
  /^(E|W): / { print > "/dev/stderr" }'
status=${PIPESTATUS[0]}
if [[ $status -ne 0 ]]; then
  echo "install-deps: error: apt-get install failed (status $status); run it by hand to see why: apt-get install ${missing[*]}" >&2
  exit 1
fi
unpack_uftrace_i386
