#!/usr/bin/env bash
# The Debian packages of a build directory, as a user gets them: cpack builds them, dpkg
# installs them into a scratch root (--root, its database a copy of this machine's, so their
# dependencies are checked against what is installed here, and nothing outside the scratch
# root changes), and then the installed programs run, their manual pages lint clean, and a
# program built against vqcomm-dev with find_package(vqcomm) runs.
#
#   tests/package/package_check.sh BUILD_DIR        exit 0 passed, 1 failed, 77 skipped
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "package: $tool is not installed: skipped"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vqpackage.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 2 ] || fail "two packages expected, got: ${debs[*]}"
for deb in "${debs[@]}"; do
  echo "== $(basename "$deb")"
  dpkg-deb --field "$deb" Package Version Architecture Depends
done

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-not-root --no-triggers --log=/dev/null -i "${debs[@]}" \
  >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
dpkg --root="$root" -L vqcomm | grep -q '^/usr/bin/vqzs$' || fail "vqcomm does not list vqzs"

bin=$root/usr/bin
# The usage, exit status 2; a port that is not one ends vqterm with status 4 before it
# touches the terminal.
set +e
out=$("$bin/vqzs" -h </dev/null); status=$?
[ $status -eq 2 ] && [[ $out == *"vqzs [-b rate]"* ]] || fail "vqzs -h: status $status: $out"
out=$("$bin/vqzr" -h </dev/null); status=$?
[ $status -eq 2 ] && [[ $out == *"vqzr [-b rate]"* ]] || fail "vqzr -h: status $status: $out"
out=$("$bin/vqterm" 9 </dev/null); status=$?
[ $status -eq 4 ] && [[ $out == *"Invalid Port Specified"* ]] || fail "vqterm 9: $status: $out"
set -e
echo "ok: vqzs -h, vqzr -h and vqterm 9 run from the package"

for page in vqterm vqzs vqzr; do
  file=$root/usr/share/man/man1/$page.1.gz
  [ -f "$file" ] || fail "no manual page $page.1.gz"
  if command -v mandoc >/dev/null; then
    mandoc -T lint -W warning "$file" || fail "mandoc -T lint $page.1.gz"
  fi
  MANWIDTH=80 man -l "$file" 2>/dev/null | grep -q "^NAME" || fail "man $page.1.gz"
done
echo "ok: the manual pages are installed and read"

# vqcomm-dev: a program of the user's, found the library with find_package and runs over a
# cable between its own two ports.
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
  >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "configure against vqcomm-dev"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; fail "build against vqcomm-dev"; }
mkdir -p "$work/run"
XDG_RUNTIME_DIR=$work/run VQ_COM1=cable:pkg VQ_COM2=cable:pkg VQ_PACE=fast \
  "$work/consumer/consumer" || fail "the program built against vqcomm-dev"
echo "ok: a program built against vqcomm-dev runs"
