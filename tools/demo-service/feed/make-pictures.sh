#!/bin/sh
# Draws the demo service's three carousel banners for "Zorkan Notes" (650x290; pr_1.png and pr_2.png
# in PNG, pr_3.jpg in JPEG, as makers send both) and writes the feed document carousel.json listing
# them with their MD5s.
#
#   make-pictures.sh [output folder] [base URL of the pictures]
#
# The base URL defaults to https://127.0.0.20/banner (the demo API host). Needs
# ImageMagick and the DejaVu fonts. The pictures carry no time stamps, so drawing them again gives
# the same bytes and the same MD5s; commit the results after changing a drawing.
set -eu
out="${1:-$(dirname "$0")}"
base="${2:-https://127.0.0.20/banner}"
bold=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
book=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
W=650
H=290
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Diagonal two-colour background with a soft light spot.
background() { # from to spot-x-offset spot-y-offset (signed, of a 560x560 spot) file
  convert -size ${H}x${W} gradient:"$1"-"$2" -rotate -90 \
    \( -size 560x560 radial-gradient:'rgba(255,255,255,0.20)'-'rgba(255,255,255,0)' \) \
    -geometry "$3""$4" -compose over -composite "$5"
}

# Headline, sub-line and a pill-shaped call to action on the left half.
texts() { # in headline subline1 subline2 pill pill-colour out
  convert "$1" \
    -font "$bold" -pointsize 15 -fill 'rgba(255,255,255,0.85)' -annotate +40+58 'ZORKAN NOTES' \
    -font "$bold" -pointsize 31 -fill white -annotate +40+104 "$2" \
    -font "$book" -pointsize 16 -fill 'rgba(255,255,255,0.92)' -annotate +40+146 "$3" -annotate +40+170 "$4" \
    -fill white -draw 'roundrectangle 40,206 224,246 20,20' \
    -font "$bold" -pointsize 16 -fill "$6" -gravity northwest -annotate +58+216 "$5" \
    "$7"
}

finish() { # in out
  convert "$1" -strip -define png:exclude-chunks=date,time,tIME "$2"
}

# 1: capture ideas - a notepad with ruled lines and a pencil.
background '#163f8a' '#2f7de0' +180 -300 "$tmp/b1.png"
convert "$tmp/b1.png" \
  -fill 'rgba(0,0,0,0.18)' -draw 'roundrectangle 436,44 606,262 14,14' \
  -fill white -draw 'roundrectangle 428,36 598,254 14,14' \
  -fill '#2663bf' -draw 'roundrectangle 428,36 598,74 14,14' -draw 'rectangle 428,60 598,74' \
  -fill white -draw 'circle 456,55 461,55' -draw 'circle 484,55 489,55' -draw 'circle 512,55 517,55' \
  -fill '#d5e2f6' -draw 'rectangle 448,98 578,102' -draw 'rectangle 448,124 578,128' \
  -draw 'rectangle 448,150 560,154' -draw 'rectangle 448,176 578,180' -draw 'rectangle 448,202 530,206' \
  -fill '#f6b93b' -draw 'polygon 520,232 610,142 628,160 538,250' \
  -fill '#e58e26' -draw 'polygon 610,142 620,132 638,150 628,160' \
  -fill '#f8e1b5' -draw 'polygon 520,232 538,250 512,258' \
  -fill '#3d3d3d' -draw 'polygon 512,258 518,246 524,252' \
  "$tmp/d1.png"
texts "$tmp/d1.png" 'Capture every idea' 'Write it down the moment it strikes:' 'quick notes, lists and sketches.' \
  'Start writing  >' '#2663bf' "$tmp/t1.png"
finish "$tmp/t1.png" "$out/pr_1.png"

# 2: sync - a laptop and a phone joined by sync arrows.
background '#0b6e6e' '#22b3a3' +260 -280 "$tmp/b2.png"
convert "$tmp/b2.png" \
  -fill 'rgba(0,0,0,0.18)' -draw 'roundrectangle 398,98 566,212 8,8' \
  -fill '#e9f7f5' -draw 'roundrectangle 392,92 560,206 8,8' \
  -fill '#17323a' -draw 'rectangle 402,102 550,196' \
  -fill '#e9f7f5' -draw 'polygon 370,212 582,212 566,226 386,226' \
  -fill '#ffffff' -draw 'rectangle 414,116 500,122' -draw 'rectangle 414,132 530,136' \
  -draw 'rectangle 414,146 520,150' -draw 'rectangle 414,160 490,164' \
  -fill 'rgba(0,0,0,0.18)' -draw 'roundrectangle 578,128 630,234 10,10' \
  -fill '#e9f7f5' -draw 'roundrectangle 572,122 624,228 10,10' \
  -fill '#17323a' -draw 'rectangle 578,136 618,212' \
  -fill '#ffffff' -draw 'rectangle 584,146 610,150' -draw 'rectangle 584,158 606,161' -draw 'rectangle 584,168 612,171' \
  -fill none -stroke white -strokewidth 6 -draw 'arc 468,22 548,82 200,340' -draw 'arc 468,22 548,82 20,160' \
  -stroke none -fill white -draw 'polygon 541,36 556,52 534,56' -draw 'polygon 475,68 460,52 482,48' \
  "$tmp/d2.png"
texts "$tmp/d2.png" 'Notes everywhere' 'Your notebooks stay in step on your' 'desktop, laptop and phone.' \
  'Turn on sync  >' '#0b6e6e' "$tmp/t2.png"
finish "$tmp/t2.png" "$out/pr_2.png"

# 3: organise - tags and a search lens.
background '#5b2a86' '#e0673a' +300 -120 "$tmp/b3.png"
convert "$tmp/b3.png" \
  -fill 'rgba(0,0,0,0.16)' -draw 'polygon 436,70 526,70 556,100 526,130 436,130' \
  -fill '#ffd166' -draw 'polygon 430,64 520,64 550,94 520,124 430,124' \
  -fill '#5b2a86' -draw 'circle 522,94 530,94' \
  -fill '#06d6a0' -draw 'polygon 400,142 490,142 520,172 490,202 400,202' \
  -fill '#5b2a86' -draw 'circle 492,172 500,172' \
  -fill '#ef476f' -draw 'polygon 446,214 536,214 566,244 536,274 446,274' \
  -fill '#5b2a86' -draw 'circle 538,244 546,244' \
  -fill none -stroke white -strokewidth 9 -draw 'circle 584,150 584,186' \
  -stroke white -strokewidth 13 -draw 'line 609,176 636,204' \
  "$tmp/d3.png"
texts "$tmp/d3.png" 'Find it in seconds' 'Tags, notebooks and instant search' 'keep every page at your fingertips.' \
  'Get organised  >' '#5b2a86' "$tmp/t3.png"
finish "$tmp/t3.png" "$tmp/pr_3.png"
convert "$tmp/pr_3.png" -strip -quality 90 "$out/pr_3.jpg"

# The feed document, in the order of the banner.
{
  printf '{\n    "code": 1,\n    "message": "success",\n    "data": {\n        "list": [\n'
  for name in pr_1.png pr_2.png pr_3.jpg; do
    md5=$(md5sum "$out/$name" | cut -d' ' -f1)
    sep=','
    [ "$name" = pr_3.jpg ] && sep=''
    printf '            {\n                "url": "%s/%s",\n                "md5": "%s"\n            }%s\n' \
      "$base" "$name" "$md5" "$sep"
  done
  printf '        ]\n    }\n}\n'
} >"$out/carousel.json"
