#!/usr/bin/env bash
# The release stub on a bare desktop: a minimal Debian 12 root file system that holds only the GTK 3
# stack, OpenSSL 3, one font and the CA certificates (made with mmdebstrap from Debian's packages,
# once, cached under the build folder). The stub is run inside it (chroot, private mount and network
# namespaces) under a private X server as an unprivileged user, and must log "first frame painted".
#
# Usage: stub_rootfs_test.sh STUB CACHE_DIR
#        stub_rootfs_test.sh --prepare CACHE_DIR   only makes the cached root file system (it needs the
#                                                  package mirror; scripts/test.sh runs this before the
#                                                  suite, whose tests run in a network namespace)
# Exit status: 0 passed, 1 failed, 77 skipped (no stub, not root, no mmdebstrap, no package mirror).
set -euo pipefail
PREPARE=""
if [ "${1:-}" = "--prepare" ]; then PREPARE=1; shift; set -- "" "$@"; fi
STUB=$1
CACHE=$2
SKIP=77

skip() { echo "SKIPPED: $*"; exit $SKIP; }
fail() { echo "FAILED: $*" >&2; exit 1; }

[ -n "$PREPARE" ] || [ -x "$STUB" ] || skip "no release stub at $STUB (scripts/release.sh builds it)"
[ "$(id -u)" -eq 0 ] || skip "needs root for chroot and the namespaces"
command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed"
[ -n "$PREPARE" ] || command -v Xvfb >/dev/null || skip "Xvfb is not installed"

PACKAGES=libgtk-3-0,libssl3,fonts-dejavu-core,ca-certificates
ROOTFS=$CACHE/rootfs
STAMP=$CACHE/rootfs.done
if [ ! -f "$STAMP" ] || [ "$(cat "$STAMP")" != "$PACKAGES" ]; then
  # The mirror that apt on this machine is configured with (deb822 or one-line form).
  SOURCES=()
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    if [ -s "$f" ] && grep -qv '^\s*#' "$f"; then SOURCES=("$f"); break; fi
  done
  rm -rf "$ROOTFS" "$STAMP"
  mkdir -p "$CACHE"
  echo "building the root file system in $ROOTFS (once)"
  if ! mmdebstrap --quiet --variant=essential --include="$PACKAGES" --skip=check/empty \
      bookworm "$ROOTFS" "${SOURCES[@]}" > "$CACHE/mmdebstrap.log" 2>&1; then
    rm -rf "$ROOTFS"
    tail -n 5 "$CACHE/mmdebstrap.log"
    skip "the root file system could not be made (package mirror unreachable?): see $CACHE/mmdebstrap.log"
  fi
  echo "$PACKAGES" > "$STAMP"
fi
[ -z "$PREPARE" ] || exit 0

# Everything below runs in private mount and network namespaces: the mounts vanish with them, the
# cached tree is never written, and the stub's connection attempts stay inside.
if [ -z "${ZK_ROOTFS_INSIDE:-}" ]; then
  unshare --mount --net true 2>/dev/null || skip "no mount and network namespaces here"
  exec env ZK_ROOTFS_INSIDE=1 unshare --mount --net --fork bash "$0" "$STUB" "$CACHE"
fi

ip link set lo up 2>/dev/null || true
mount --make-rprivate /
# A writable overlay above the cached tree.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zk-rootfs.XXXXXX")
XVFB_PID=""
STUB_PID=""
cleanup() {
  [ -n "$STUB_PID" ] && kill "$STUB_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  umount -R "$WORK/root" 2>/dev/null || true
  umount "$WORK" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mount -t tmpfs tmpfs "$WORK"
mkdir -p "$WORK/upper" "$WORK/work" "$WORK/root"
mount -t overlay overlay -o "lowerdir=$ROOTFS,upperdir=$WORK/upper,workdir=$WORK/work" "$WORK/root" ||
  skip "no overlay file system here"
R=$WORK/root
mount -t proc proc "$R/proc"
mount --rbind /dev "$R/dev"
mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"

# The unprivileged user: nobody, with a home of its own.
USER_ID=65534
mkdir -p "$R/tmp/home" "$R/tmp/run"
cp "$STUB" "$R/tmp/zkstub"
chmod 755 "$R/tmp/zkstub"
chown -R "$USER_ID:$USER_ID" "$R/tmp/home" "$R/tmp/run"
chmod 700 "$R/tmp/run"

# The X server runs outside the chroot; its abstract socket is reachable from inside (same network
# namespace), and its file socket is bound in.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -ac 3> "$WORK/display" 2> "$WORK/xvfb.log" &
XVFB_PID=$!
for _ in $(seq 200); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
DISPLAY_NUM=$(head -n1 "$WORK/display")
mkdir -p "$R/tmp/.X11-unix"
mount --bind /tmp/.X11-unix "$R/tmp/.X11-unix"

LOG=$R/tmp/home/.local/share/zorkan_down/zkstub/Log/zorkan_down.log
chroot --userspec=$USER_ID:$USER_ID "$R" /usr/bin/env -i \
  HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/run DISPLAY=":$DISPLAY_NUM" PATH=/usr/bin:/bin LANG=C.UTF-8 NO_AT_BRIDGE=1 \
  /tmp/zkstub > "$WORK/stub.out" 2>&1 &
STUB_PID=$!

for _ in $(seq 600); do
  if grep -q "first frame painted" "$LOG" 2>/dev/null; then
    echo "PASSED: the release stub painted its first frame in a bare Debian 12 root file system"
    exit 0
  fi
  kill -0 "$STUB_PID" 2>/dev/null || break
  sleep 0.1
done
echo "--- stub output:" >&2
cat "$WORK/stub.out" >&2 || true
echo "--- stub log:" >&2
tail -n 30 "$LOG" >&2 2>/dev/null || true
fail "no first frame painted"
