#!/bin/sh
# The Quick start on a fresh Debian 12 system: a minimal debootstrap chroot that has only `make` added gets this
# source tree (the files of a clone) and runs `make demo`, then `make clean` and `make demo` again, as root.
# Needs root, debootstrap and network access to the Debian mirror and the Python package index (slow: a full
# build). Usage: tools/check_fresh_debian.sh [CHROOT_DIR]   (an existing chroot is reused, the tree is replaced)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CH=${1:-/tmp/quelvan-fresh-debian}
MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

[ -x "$CH/bin/sh" ] || debootstrap --variant=minbase bookworm "$CH" "$MIRROR"
cp /etc/resolv.conf "$CH/etc/resolv.conf"
# The host's pip settings (local package indexes) and certificate bundle (apt-get in the chroot rewrites its own).
for f in /etc/pip.conf /etc/xdg/pip; do
    [ -e "$f" ] && mkdir -p "$CH$(dirname "$f")" && cp -r "$f" "$CH$(dirname "$f")/"
done
cp /etc/ssl/certs/ca-certificates.crt "$CH/etc/host-ca-certificates.crt"
mounted=""
cleanup() { for m in $mounted; do umount -l "$m" 2>/dev/null || true; done; }
trap cleanup EXIT
bind() {  # read-only: nothing in the chroot may change the host's files
    mkdir -p "$CH$1"; mount --bind "$1" "$CH$1"; mounted="$CH$1 $mounted"; mount -o remount,ro,bind "$CH$1"
}
mount -t proc proc "$CH/proc"; mounted="$CH/proc"
bind /dev
for d in /opt/wheels /opt/pypi /opt/pypi-more; do [ -d "$d" ] && bind "$d"; done

rm -rf "$CH/src" && mkdir -p "$CH/src"
(cd "$ROOT" && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$CH/src")

run() {
    echo "+ (chroot) $*"
    chroot "$CH" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}" \
        PIP_FIND_LINKS="${PIP_FIND_LINKS:-}" PIP_CERT=/etc/host-ca-certificates.crt PIP_DEFAULT_TIMEOUT=180 \
        /bin/sh -c "$*"
}
run "command -v make >/dev/null || { apt-get update -qq && apt-get install -y -qq make >/dev/null; }"
if ! chroot "$CH" /bin/sh -c "command -v python3" >/dev/null; then
    # Still bare: a user without sudo is told the exact command and nothing is built.
    run "id dev >/dev/null 2>&1 || useradd -m dev; rm -rf /home/dev/src; cp -r /src /home/dev/src; \
         chown -R dev /home/dev/src"
    if run "su dev -c 'cd ~/src && make demo'" > "$CH/tmp/as-user.log" 2>&1; then
        echo "make demo as a user without sudo should have stopped" >&2; exit 1
    fi
    cat "$CH/tmp/as-user.log"
    grep -q "^  apt-get update && apt-get install -y python3 python3-dev python3-venv g++ cmake" "$CH/tmp/as-user.log"
    [ ! -e "$CH/home/dev/src/.venv" ] && [ ! -e "$CH/home/dev/src/build" ]
    echo "as a user without sudo: the apt-get line is printed and make stops: ok"
fi
run "cd /src && make demo"
run "cd /src && make clean && make demo"
echo "fresh Debian chroot: make demo, make clean, make demo: ok"
