#!/usr/bin/env bash
# Checks a built Windows program from Linux, as scripts/release.sh --windows does before publishing:
#   - its headers: PE32 for i686 (machine i386) or PE32+ for x86_64, and the subsystem (GUI or console);
#   - its imported DLLs: only those of tests/release/windows-system-dlls.txt (they ship with Windows 7
#     and later); prints them;
#   - with --resources: the stub's resources that zkres must find in it (ids such as "16 101 106"), and
#     the manifest;
#   - with --sign CA CERT KEY: signs a copy with scripts/sign-exe.sh, and osslsigncode must verify that
#     copy against CA; then zkres must warn when it changes the signed copy, and the signature must no
#     longer verify.
# Usage: check_windows_exe.sh --zkres ZKRES [--arch i686|x86_64] [--subsystem gui|console]
#                             [--resources "IDS"] [--sign CA CERT KEY] FILE
# Exit 0 when every check holds, 1 naming each one that fails, 77 (skipped) when FILE is missing.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
zkres= arch=i686 subsystem=gui resources= ca= cert= key=
while [ $# -gt 1 ]; do
  case "$1" in
    --zkres) zkres=$2; shift 2 ;;
    --arch) arch=$2; shift 2 ;;
    --subsystem) subsystem=$2; shift 2 ;;
    --resources) resources=$2; shift 2 ;;
    --sign) ca=$2; cert=$3; key=$4; shift 4 ;;
    *) echo "check_windows_exe: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -eq 1 ] || { echo "usage: check_windows_exe.sh --zkres ZKRES [options] FILE" >&2; exit 2; }
file=$1
[ -f "$file" ] || { echo "check_windows_exe: $file has not been built; skipped"; exit 77; }
case "$arch" in
  i686) want_format=pei-i386; want_magic="(PE32)" ;;
  x86_64) want_format=pei-x86-64; want_magic="(PE32+)" ;;
  *) echo "check_windows_exe: --arch is i686 or x86_64" >&2; exit 2 ;;
esac
case "$subsystem" in
  gui) want_sub="(Windows GUI)" ;;
  console) want_sub="(Windows CUI)" ;;
  *) echo "check_windows_exe: --subsystem is gui or console" >&2; exit 2 ;;
esac
objdump=$(command -v "$arch-w64-mingw32-objdump" || command -v objdump)
fail=0
bad() { echo "check_windows_exe: $file: $*" >&2; fail=1; }

headers=$("$objdump" -f -p "$file")
format=$(sed -n 's/.*file format \(.*\)$/\1/p' <<<"$headers" | head -1)
[ "$format" = "$want_format" ] || bad "file format $format, expected $want_format"
magic=$(awk '$1 == "Magic" { print $3 }' <<<"$headers")
[ "$magic" = "$want_magic" ] || bad "optional header $magic, expected $want_magic"
sub=$(sed -n 's/^Subsystem[[:space:]]*[0-9a-fA-F]*[[:space:]]*//p' <<<"$headers")
[ "$sub" = "$want_sub" ] || bad "subsystem $sub, expected $want_sub"

# Imports, against the list.
allowed=$(grep -v '^#' "$HERE/windows-system-dlls.txt" | sed '/^$/d')
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u)
[ -n "$imports" ] || bad "imports no DLL at all (objdump could not read it?)"
for dll in $imports; do
  grep -qxF "$dll" <<<"$allowed" || bad "imports $dll, which does not ship with Windows 7 and later"
done
echo "$file: $format $magic $sub, $(stat -c %s "$file") bytes; imports: $(echo $imports)"

# Resources, through zkres.
if [ -n "$resources" ]; then
  [ -n "$zkres" ] || { echo "check_windows_exe: --resources needs --zkres" >&2; exit 2; }
  listing=$("$zkres" list "$file") || bad "zkres cannot read its resources"
  for id in $resources; do
    grep -qP "^$id\t[0-9]+\t" <<<"$listing" || bad "has no usable resource $id"
  done
  grep -q "^type 24 name 1 " <<<"$listing" || bad "has no manifest"
fi

# Signing, verification against the CA, and zkres's warning on a signed file.
if [ -n "$ca" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  bash "$ROOT/scripts/sign-exe.sh" --cert "$cert" --key "$key" "$file" "$work/signed.exe" || bad "signing failed"
  osslsigncode verify -CAfile "$ca" -in "$work/signed.exe" > "$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; bad "osslsigncode does not verify its signature against $ca"; }
  if [ -n "$zkres" ]; then
    "$zkres" list "$work/signed.exe" | grep -q "signed (Authenticode)" || bad "zkres does not see the signature"
    printf 'branded-after-signing' > "$work/domain"
    "$zkres" replace "$work/signed.exe" 106 "$work/domain" 2> "$work/zkres.log" || bad "zkres could not change the signed copy"
    grep -q "sign the file again" "$work/zkres.log" || bad "zkres changed a signed file without a warning"
    if osslsigncode verify -CAfile "$ca" -in "$work/signed.exe" > /dev/null 2>&1; then
      bad "a signature still verifies after zkres changed the file"
    fi
    after=$(osslsigncode verify -CAfile "$ca" -in "$work/signed.exe" 2>&1 || true)
    grep -q "No signature found" <<<"$after" || bad "the changed copy still carries its old signature"
  fi
  echo "$file: signature verified against $ca; zkres warns on a signed file"
fi
exit $fail
