#!/usr/bin/env bash
# Runs a command inside another Debian root, in the mount namespace that it was started in (which
# must be private: scripts/sandbox.sh runs it under `unshare --mount --propagation private`):
#
#   engine-enter.sh ROOT DIR -- COMMAND...
#
# ROOT is a cached root of scripts/engine-root.sh; it stays unchanged, because an overlay with its
# upper layer in DIR takes every write, so sandboxes side by side share one root. DIR (the sandbox's
# folder: data, sockets, logs) appears inside at the same path, so paths mean the same on both sides.
# /proc, /sys (with the cgroup mounts under it) and /dev are the host's. Then pivot_root makes the
# root the whole file system of this namespace: unlike a chroot, the processes that runc starts see
# the same root, so `docker exec` works. The mounts vanish with the namespace's last process.
set -euo pipefail

if (($# < 4)) || [[ $3 != -- ]]; then
  echo "usage: ${0##*/} ROOT DIR -- COMMAND..." >&2
  exit 2
fi
readonly ROOT=$1 DIR=$2
shift 3

new=$DIR/rootfs
mkdir -p "$new" "$DIR/root-upper" "$DIR/root-work"
mount --make-rprivate /
mount -t overlay overlay -o "lowerdir=$ROOT,upperdir=$DIR/root-upper,workdir=$DIR/root-work" "$new"
# Writable scratch of this sandbox only; dockerd's own folders are under DIR.
mount -t tmpfs -o mode=755 tmpfs "$new/run"
mount -t tmpfs -o mode=1777 tmpfs "$new/tmp"
mkdir -p "$new$DIR" "$new/proc" "$new/sys" "$new/dev" "$new/.old-root"
mount --bind "$DIR" "$new$DIR"
mount --rbind /proc "$new/proc"
mount --rbind /sys "$new/sys"
mount --rbind /dev "$new/dev"
# The host's kernel modules, for a modprobe of br_netfilter or the like.
if [[ -d /lib/modules ]]; then
  mkdir -p "$new/lib/modules"
  mount --rbind -o ro /lib/modules "$new/lib/modules" 2>/dev/null || mount --rbind /lib/modules "$new/lib/modules"
fi
cd "$new"
pivot_root . .old-root
umount -l /.old-root
rmdir /.old-root 2>/dev/null || true
cd /
exec "$@"
