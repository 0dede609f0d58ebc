#!/bin/sh
# Puts qemu's plugin API header, qemu-plugin.h, of the qemu that is
# installed (qemu-user) into DIR. Debian's binary qemu packages do not ship
# it; the qemu source package of the same version does: it is fetched with
# apt-get source (the machine's own Debian mirrors, as deb-src, in a list of
# this script's own: the machine's apt set-up is not changed) and only the
# header is kept.
#   bench/controller/plugin-header.sh DIR
set -eu
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
version=$(dpkg-query -W -f='${source:Version}' qemu-user 2>/dev/null) || {
  echo "$0: qemu-user is not installed (.ci/install-deps --cross)" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qemu-plugin-header.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/parts" "$tmp/lists/partial" "$tmp/cache/archives/partial" "$tmp/src"
# The machine's deb sources, as deb-src.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sed 's/^Types: deb$/Types: deb-src/' "$f" > "$tmp/parts/$(basename "$f")"
done
[ -f /etc/apt/sources.list ] && sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$tmp/sources.list"
touch "$tmp/sources.list"
apt="-o APT::Sandbox::User=root -o Dir::Etc::SourceList=$tmp/sources.list -o Dir::Etc::SourceParts=$tmp/parts -o Dir::State::Lists=$tmp/lists -o Dir::Cache=$tmp/cache"
# shellcheck disable=SC2086
apt-get -qq $apt update
# shellcheck disable=SC2086
(cd "$tmp/src" && apt-get -qq $apt source --download-only "qemu=$version")
orig=$(ls "$tmp/src"/qemu_*.orig.tar.* | head -n 1)
tar -xf "$orig" -C "$tmp/src" --wildcards '*/include/qemu/qemu-plugin.h'
mkdir -p "$dir"
cp "$tmp"/src/*/include/qemu/qemu-plugin.h "$dir/qemu-plugin.h"
echo "qemu-plugin.h of qemu $version in $dir"
