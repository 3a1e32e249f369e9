#!/usr/bin/env bash
# Lists the dynamic dependencies of a built stub and checks them against the desktop baseline:
# the libraries it needs must be glibc's, the GTK 3 stack's (with GLib/GIO, Pango, HarfBuzz, ATK,
# Cairo, GdkPixbuf, fontconfig/FreeType and the X11/Wayland client libraries) or OpenSSL 3's, and no
# glibc symbol version may be newer than GLIBC_2.34. No libstdc++/libgcc_s versions may be needed.
#
# Usage: check_stub_deps.sh PROGRAM
# Exit status: 0 when it conforms, 1 when it does not, 77 (skipped) when PROGRAM does not exist.
set -euo pipefail
PROGRAM=$1
[ -f "$PROGRAM" ] || { echo "SKIPPED: no stub at $PROGRAM (scripts/release.sh builds it)"; exit 77; }
MAX_GLIBC=2.34
ALLOWED='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux-x86-64\.so\.2'
ALLOWED+='|libgtk-3\.so\.0|libgdk-3\.so\.0|libatk-1\.0\.so\.0|libatk-bridge-2\.0\.so\.0|libcairo\.so\.2|libcairo-gobject\.so\.2'
ALLOWED+='|libpango-1\.0\.so\.0|libpangocairo-1\.0\.so\.0|libpangoft2-1\.0\.so\.0|libharfbuzz\.so\.0'
ALLOWED+='|libgdk_pixbuf-2\.0\.so\.0|libgio-2\.0\.so\.0|libgobject-2\.0\.so\.0|libglib-2\.0\.so\.0|libgmodule-2\.0\.so\.0'
ALLOWED+='|libfontconfig\.so\.1|libfreetype\.so\.6|libX11\.so\.6|libXext\.so\.6|libXrender\.so\.1|libXi\.so\.6'
ALLOWED+='|libXrandr\.so\.2|libXfixes\.so\.3|libXcursor\.so\.1|libXdamage\.so\.1|libXcomposite\.so\.1|libXinerama\.so\.1'
ALLOWED+='|libwayland-client\.so\.0|libwayland-cursor\.so\.0|libwayland-egl\.so\.1|libxkbcommon\.so\.0'
ALLOWED+='|libssl\.so\.3|libcrypto\.so\.3)$'

status=0
needed=$(readelf -d "$PROGRAM" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed libraries of $PROGRAM:"
for lib in $needed; do
  if [[ $lib =~ $ALLOWED ]]; then
    echo "  $lib"
  else
    echo "  $lib   <- outside the desktop baseline"
    status=1
  fi
done

versions=$(objdump -T "$PROGRAM" | grep -o '(\?GLIBC_[0-9.]*' | tr -d '(' | sort -u -V)
newest=$(printf '%s\n' $versions | sed 's/GLIBC_//' | sort -V | tail -n1)
echo "glibc symbol versions: $(echo $versions)"
if [ -n "$newest" ] && [ "$(printf '%s\n%s\n' "$newest" "$MAX_GLIBC" | sort -V | tail -n1)" != "$MAX_GLIBC" ]; then
  echo "  newer than GLIBC_$MAX_GLIBC:"
  objdump -T "$PROGRAM" | awk -v max="$MAX_GLIBC" '/GLIBC_/ { v=$0; sub(/.*GLIBC_/, "", v); sub(/[ )].*/, "", v); print v, $NF }' |
    while read -r v sym; do
      [ "$(printf '%s\n%s\n' "$v" "$MAX_GLIBC" | sort -V | tail -n1)" = "$MAX_GLIBC" ] || echo "    $sym GLIBC_$v"
    done
  status=1
fi
others=$(objdump -T "$PROGRAM" | grep -o 'GLIBCXX_[0-9.]*\|CXXABI_[0-9.]*\|GCC_[0-9.]*' | sort -u | tr '\n' ' ' || true)
if [ -n "$others" ]; then
  echo "  C++ runtime symbol versions needed (libstdc++/libgcc must be static): $others"
  status=1
fi
[ $status -eq 0 ] && echo "conforms to the desktop baseline" || echo "does NOT conform to the desktop baseline"
exit $status
