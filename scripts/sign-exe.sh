#!/usr/bin/env bash
# Signs a Windows program (PE32 or PE32+) with Authenticode: a SHA-256 signature with the maker's
# code-signing certificate and key, made by osslsigncode.
#
# Usage: scripts/sign-exe.sh --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] [--name TEXT]
#                            [--url URL] [--timestamp TSA_URL] IN OUT
#   --chain      further certificates to carry (intermediate CAs), PEM
#   --name/--url the description and address Windows shows in the signature's details
#   --timestamp  a time-stamping service (RFC 3161), so the signature outlives the certificate; off by
#                default, which suits a local build but not a published file
# Brand the file with zkres before signing: any later change removes the signature.
set -euo pipefail
cert= key= chain= name="Zorkan Downloader" url= tsa=
while [ $# -gt 2 ]; do
  case "$1" in
    --cert) cert=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --chain) chain=$2; shift 2 ;;
    --name) name=$2; shift 2 ;;
    --url) url=$2; shift 2 ;;
    --timestamp) tsa=$2; shift 2 ;;
    *) echo "sign-exe: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -eq 2 ] && [ -n "$cert" ] && [ -n "$key" ] || { sed -n '5,6p' "$0" | sed 's/^# //' >&2; exit 2; }
in=$1
out=$2
command -v osslsigncode >/dev/null || { echo "sign-exe: osslsigncode is missing (scripts/setup.sh installs it)" >&2; exit 1; }
certs=$cert
tmp=
if [ -n "$chain" ]; then
  tmp=$(mktemp)
  trap 'rm -f "$tmp"' EXIT
  cat "$cert" "$chain" > "$tmp"
  certs=$tmp
fi
args=(sign -h sha256 -certs "$certs" -key "$key" -n "$name")
[ -z "$url" ] || args+=(-i "$url")
[ -z "$tsa" ] || args+=(-ts "$tsa")
# osslsigncode refuses to write over an existing file.
rm -f "$out.signing"
osslsigncode "${args[@]}" -in "$in" -out "$out.signing" >/dev/null
mv -f "$out.signing" "$out"
