#!/usr/bin/env bash
# Makes the build context of the container image from this Debian 12 host's own files, since no
# registry is reached: the daemon, iptables (nft and legacy, with their extensions), nsenter,
# conntrack, a static busybox for sh, and every shared library they load, in a merged-/usr layout.
#
#   packaging/container/make-rootfs.sh BINARY CONTEXT_DIR
#
# Then: docker build -t corvane-firewall CONTEXT_DIR (the Dockerfile is copied there).
set -euo pipefail

(($# == 2)) || { echo "usage: $0 BINARY CONTEXT_DIR" >&2; exit 2; }
binary=$(realpath -e "$1")
ctx=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$ctx/rootfs

rm -rf "$ctx"
mkdir -p "$root"/usr/{sbin,bin,lib/x86_64-linux-gnu,lib64} "$root"/etc/user/config "$root"/run "$root"/tmp
ln -s usr/sbin "$root/sbin"
ln -s usr/bin "$root/bin"
ln -s usr/lib "$root/lib"
ln -s usr/lib64 "$root/lib64"
chmod 1777 "$root/tmp"

# copy FILE: the file at the same path under the root, following links to the real file.
copy() { mkdir -p "$root$(dirname "$1")" && cp -L "$1" "$root$1"; }
# The shared libraries a program loads, at their canonical /usr paths.
libs_of() { ldd "$1" | awk '/=> \// {print $3} /^\t\/lib64/ {print $1}'; }

cp "$binary" "$root/usr/sbin/corvane-firewall"
cp /usr/sbin/xtables-nft-multi /usr/sbin/xtables-legacy-multi "$root/usr/sbin/"
for n in iptables iptables-nft iptables-save iptables-nft-save iptables-restore; do
  ln -s xtables-nft-multi "$root/usr/sbin/$n"
done
for n in iptables-legacy iptables-legacy-save iptables-legacy-restore; do
  ln -s xtables-legacy-multi "$root/usr/sbin/$n"
done
cp /usr/bin/nsenter "$root/usr/bin/"
cp /usr/sbin/conntrack "$root/usr/sbin/"
cp /bin/busybox "$root/usr/bin/busybox" # Debian's busybox-static
ln -s busybox "$root/usr/bin/sh"
cp -r /usr/lib/x86_64-linux-gnu/xtables "$root/usr/lib/x86_64-linux-gnu/"

for f in "$binary" /usr/sbin/xtables-nft-multi /usr/sbin/xtables-legacy-multi /usr/bin/nsenter /usr/sbin/conntrack \
  /usr/lib/x86_64-linux-gnu/xtables/*.so; do
  libs_of "$f"
done | sort -u | while read -r lib; do
  real=$(realpath "$lib")
  dest=/usr${lib#/usr}
  mkdir -p "$root$(dirname "$dest")"
  cp "$real" "$root$dest"
done
# Certificates for a tcp:// endpoint with TLS, and the protocol names iptables reads.
[[ -d /etc/ssl/certs ]] && cp -rL /etc/ssl/certs "$root/etc/ssl-certs-tmp" && mkdir -p "$root/etc/ssl" &&
  mv "$root/etc/ssl-certs-tmp" "$root/etc/ssl/certs"
cp /etc/protocols /etc/services "$root/etc/"
echo 'root:x:0:0:root:/root:/usr/sbin/nologin' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"

cp "$here/Dockerfile" "$ctx/Dockerfile"
