#!/usr/bin/env bash
# The Windows files that scripts/release.sh --windows writes to dist/:
#   - dist/zkstub.exe from Linux: PE32, machine i386, GUI subsystem, imports only from the DLLs of
#     windows-system-dlls.txt, the resources zkres must find (version record 16 with product, version
#     and maker, icon group 101, skin 104, configuration 105, domain 106, pins 107 when the release
#     built them), the manifest, and a signature that osslsigncode verifies against the demo CA;
#   - resource 107 of both files: the pins of the keys that sign Windows installers, as the Windows
#     release trees were given them (by default the Windows demo code-signing CA of WINPKI, whose
#     signer signs the Windows demo installer with Authenticode), never the Linux demo CA's;
#   - dist/zkstub-x64.exe under 64-bit Wine (own prefix, kept wine server, private Xvfb): it starts and
#     logs "first frame painted" (the Win32 host logs it once its first frame is drawn).
# Usage: windows_release_test.sh ZKRES CA DIST WORKDIR WINPKI
# Exit 0 when every check holds, 1 naming what failed, 77 (skipped) when the files were not made.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
[ $# -eq 5 ] || { echo "usage: windows_release_test.sh ZKRES CA DIST WORKDIR WINPKI" >&2; exit 2; }
zkres=$1 ca=$2 dist=$3 work=$4 winpki=$5
exe32=$dist/zkstub.exe exe64=$dist/zkstub-x64.exe
for f in "$exe32" "$exe64" "$ca"; do
  [ -f "$f" ] || { echo "windows_release_test: $f is missing (scripts/release.sh --windows makes it); skipped"; exit 77; }
done
fail=0
bad() { echo "windows_release_test: $*" >&2; fail=1; }

# Headers, subsystem, imports and resources of the 32-bit file.
ids="16 101 104 105 106"
"$zkres" list "$exe32" | grep -qP '^107\t' && ids+=" 107"
bash "$HERE/check_windows_exe.sh" --zkres "$zkres" --arch i686 --subsystem gui --resources "$ids" "$exe32" ||
  bad "$exe32 fails its checks"

mkdir -p "$work"
# The version record (zkres reads the VERSIONINFO resource) names product, version and maker.
rm -f "$work/version.txt"
if "$zkres" extract "$exe32" 16 "$work/version.txt" 2>/dev/null; then
  for key in CompanyName ProductName ProductVersion FileVersion; do
    value=$(sed -n "s|^StringFileInfo/[0-9a-fA-F]*/$key=||p" "$work/version.txt" | head -n1)
    [ -n "$value" ] || bad "the version record has no $key"
    echo "version record: $key = $value"
  done
else
  bad "zkres cannot extract the version record of $exe32"
fi

# The signer pins (107) of each file are those its Windows release tree was to pin: with the default
# settings the Windows demo CA's pin (the CA that Authenticode-signs the Windows demo installer).
pins_of() { grep -Eio '^[0-9a-f]{64}' "$1" | tr 'A-F' 'a-f' | sort -u; }
for pair in "$exe32:build-release-win32" "$exe64:build-release-win64"; do
  f=${pair%%:*} tree=$ROOT/${pair#*:}
  [ -f "$tree/CMakeCache.txt" ] || { bad "$tree is missing: the release trees of $f are not there"; continue; }
  want=$(sed -n 's/^ZK_SIGNER_PINS:[A-Z]*=//p' "$tree/CMakeCache.txt")
  rm -f "$work/pins.txt"
  if [ -z "$want" ]; then
    "$zkres" list "$f" | grep -qP '^107\t' && bad "$f carries signer pins, but its release tree pins no key"
    continue
  fi
  expected=$tree/signer-pins.txt
  if [ "$want" = "$winpki/ca.pem" ]; then
    expected=$winpki/ca.pin
  fi
  [ -f "$expected" ] || { bad "$expected is missing"; continue; }
  if ! "$zkres" extract "$f" 107 "$work/pins.txt" 2>/dev/null; then
    bad "$f has no signer pins (resource 107)"
    continue
  fi
  if [ "$(pins_of "$work/pins.txt")" != "$(pins_of "$expected")" ]; then
    bad "the signer pins of $f are not those of $want: $(pins_of "$work/pins.txt" | tr '\n' ' ')instead of $(pins_of "$expected" | tr '\n' ' ')"
  else
    echo "signer pins of $f: $(pins_of "$work/pins.txt" | tr '\n' ' ')($want)"
  fi
done

# Both files carry a signature that verifies against the demo CA.
for f in "$exe32" "$exe64"; do
  osslsigncode verify -CAfile "$ca" -in "$f" > "$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; bad "the signature of $f does not verify against $ca"; }
done

# The x86_64 file under Wine: it must log its first frame. It finds no server in the test's network
# namespace; only its start and first frame matter here.
if [ "$fail" = 0 ]; then
  prefix=$work/wineprefix
  run=$work/run
  rm -rf "$run" && mkdir -p "$run"
  cp "$exe64" "$run/zkstub.exe"
  rm -f "$(find "$prefix/drive_c" -name zorkan_down.log 2>/dev/null | head -n1)" 2>/dev/null || true
  cat > "$run/inner.sh" <<EOF
#!/bin/sh
set -u
WINE_RUN="$ROOT/cmake/windows/wine-run.sh"
"\$WINE_RUN" "$prefix" --keep-server || exit 1
"\$WINE_RUN" "$prefix" "$run/zkstub.exe" > "$run/stub.out" 2>&1 &
stub=\$!
status=1
# Generous: the first start of Wine in a fresh prefix on a loaded machine takes a while.
for _ in \$(seq 1800); do
  log=\$(find "$prefix/drive_c" -name zorkan_down.log 2>/dev/null | head -n1)
  if [ -n "\$log" ] && grep -q "first frame painted" "\$log" 2>/dev/null; then status=0; break; fi
  kill -0 \$stub 2>/dev/null || { sleep 1; log=\$(find "$prefix/drive_c" -name zorkan_down.log | head -n1);
    [ -n "\$log" ] && grep -q "first frame painted" "\$log" && status=0; break; }
  sleep 0.1
done
[ -n "\${log:-}" ] && cp "\$log" "$run/stub.log" 2>/dev/null
"\$WINE_RUN" "$prefix" --end-server
wait \$stub 2>/dev/null
exit \$status
EOF
  if DISPLAY= sh "$ROOT/cmake/windows/with-display.sh" sh "$run/inner.sh"; then
    echo "$exe64 painted its first frame under Wine"
  else
    [ -f "$run/stub.log" ] && tail -n 30 "$run/stub.log" >&2
    tail -n 30 "$run/stub.out" >&2 2>/dev/null || true
    bad "$exe64 did not paint its first frame under Wine (its log: $run/stub.log)"
  fi
fi
exit $fail
