#!/bin/sh
# Wraps a PNG picture (at most 256x256) into a one-image .ico file, the form Windows Vista and later
# draw and the resource compiler takes for an ICON:  png-to-ico.sh IN.png OUT.ico
set -eu
in=$1
out=$2
[ "$(od -An -tx1 -j1 -N3 "$in" | tr -d ' \n')" = 504e47 ] || { echo "$in: not a PNG picture" >&2; exit 1; }
# Width and height: big-endian 32-bit numbers at bytes 16 and 20 of the IHDR chunk.
dim() { od -An -tu1 -j"$1" -N4 "$in" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }'; }
w=$(dim 16)
h=$(dim 20)
if [ "$w" -lt 1 ] || [ "$w" -gt 256 ] || [ "$h" -lt 1 ] || [ "$h" -gt 256 ]; then
  echo "$in: an icon is 1 to 256 pixels wide and high, this is ${w}x${h}" >&2
  exit 1
fi
size=$(wc -c < "$in")
byte() { printf "\\$(printf '%03o' "$(($1 & 255))")"; }
le16() { byte "$1"; byte "$(($1 >> 8))"; }
le32() { le16 "$(($1 & 65535))"; le16 "$(($1 >> 16))"; }
tmp="$out.tmp.$$"
{
  le16 0; le16 1; le16 1                       # reserved, type icon, one image
  byte "$w"; byte "$h"; byte 0; byte 0         # 256 is written as 0
  le16 1; le16 32; le32 "$size"; le32 22       # planes, bits, bytes, offset
  cat "$in"
} > "$tmp"
mv -f "$tmp" "$out"
