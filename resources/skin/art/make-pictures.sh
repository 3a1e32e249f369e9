#!/usr/bin/env bash
# Draws every picture of the shipped skin into resources/skin/img/ (or the folder given as $1).
#
#   resources/skin/art/make-pictures.sh [OUTDIR]
#
# Needs ImageMagick 6 `convert` and the Noto Sans fonts (scripts/setup.sh installs both).
# Every picture is written twice: "x.png" at the size of its control in logical pixels, and
# "x@2x.png" at twice that size, which the toolkit prefers on monitors with a scale of 2 or more.
# Each is drawn at four times its output size and box-filtered down, which gives clean
# anti-aliased edges; the PNGs carry no time stamps, so a re-run yields the same bytes on the
# same ImageMagick build. The committed PNGs are the output of this script: edit here, re-run,
# look at the result (tools/zkskin --render), commit both.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../img}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

F=1                                    # output scale: 1, or 2 for the @2x pictures
SS=4                                   # canvas pixels per logical pixel: 4 x supersampling times F
FONT_BOLD=/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf
[[ -f $FONT_BOLD ]] || { echo "make-pictures: missing font $FONT_BOLD (run scripts/setup.sh)" >&2; exit 1; }

# Palette. ACCENT is the product colour; the others are derived from it by hand.
ACCENT='#2663bf'
ACCENT_HOVER='#2f70d2'
ACCENT_PRESSED='#1d4f9c'
ACCENT_EDGE='#1f56a8'       # 1 px darker lower edge of the primary button
ACCENT_LIGHT='#c3dbff'      # track colour of the progress bar
DISABLED='#a9bddc'
INK='#1f2933'               # dark text / glyphs
INK_SOFT='#6b7684'          # idle glyphs
LINE='#c9d2de'              # outline of secondary controls
HOVER_FILL='#e9f1fc'

# save TMPFILE NAME: writes an 8-bit RGBA PNG without time chunks as NAME, or NAME@2x at scale 2.
save() {
    local name=$2
    (( F == 2 )) && name=${name%.png}@2x.png
    convert "$1" -strip -depth 8 -define png:exclude-chunks=date,time,tIME "PNG32:$out/$name"
}

# mvg NAME: writes stdin (drawing commands in 1x coordinates) to an MVG file that starts with the
# supersampling scale, and prints its path.
mvg() {
    local f="$tmp/$1.mvg"
    { echo "scale $SS,$SS"; cat; } >"$f"
    echo "$f"
}
# render NAME W H MVGFILE: draws the MVG on a transparent W x H canvas and saves NAME.
render() {
    local name=$1 w=$2 h=$3 file=$4
    convert -size $((w * SS))x$((h * SS)) xc:none -draw "$(cat "$file")" \
        -filter Box -resize "$((w * F))x$((h * F))!" "$tmp/$name.png"
    save "$tmp/$name.png" "$name"
}

# ---------------------------------------------------------------------------------------------
# The product mark: a blue rounded square with a white note sheet. Drawn once at 512 px and
# scaled into the logos and the default banner.
make_mark() {
    convert -size 512x512 -define gradient:angle=135 gradient:'#3f84e6'-"$ACCENT_PRESSED" \
        \( -size 512x512 xc:black -fill white -draw "roundrectangle 0,0 511,511 118,118" \) \
        -alpha off -compose CopyOpacity -composite \
        -draw "scale 8,8
               fill white stroke none
               path 'M 19,12 L 38,12 L 47,21 L 47,50 Q 47,53 44,53 L 19,53 Q 16,53 16,50 L 16,15 Q 16,12 19,12 Z'
               fill '#cfe0fa' path 'M 38,12 L 47,21 L 41,21 Q 38,21 38,18 Z'
               fill none stroke '$ACCENT' stroke-width 3.2 stroke-linecap round
               line 22.5,28 40.5,28
               line 22.5,35.5 40.5,35.5
               line 22.5,43 33,43" \
        "$tmp/mark512.png"
}

# mark_at SIZE: prints the path of the mark scaled to SIZE x SIZE (at supersampled resolution).
mark_at() {
    local s=$1 f="$tmp/mark_$1.png"
    [[ -f $f ]] || convert "$tmp/mark512.png" -filter Lanczos -resize "${s}x${s}" "$f"
    echo "$f"
}

# ---------------------------------------------------------------------------------------------
# Primary buttons (btn_install, btn_start): 168 x 46, flat accent fill with a darker lower edge.
primary_button() {
    local name=$1 fill=$2 edge=$3
    render "$name" 168 46 "$(mvg "$name" <<EOF
stroke none
fill '$edge'  roundrectangle 0,0 168,46 7,7
fill '$fill'  roundrectangle 0,0 168,45 7,7
EOF
)"
}

# Secondary buttons (btn_browse, btn_hide): 90 x 32, white with a thin outline.
secondary_button() {
    local name=$1 fill=$2 border=$3
    render "$name" 90 32 "$(mvg "$name" <<EOF
fill '$fill' stroke '$border' stroke-width 1
roundrectangle 0.5,0.5 89.5,31.5 5,5
EOF
)"
}

# Title-bar buttons: 20 x 20 glyphs, a soft square behind them on hover.
title_button() {
    local name=$1 glyph=$2 back=$3 ink=$4
    local bg=""
    [[ $back != none ]] && bg="fill '$back' stroke none roundrectangle 0,0 20,20 4,4"
    local g
    if [[ $glyph == min ]]; then
        g="fill '$ink' stroke none rectangle 5,9.5 15,10.9"
    else
        g="fill none stroke '$ink' stroke-width 1.4 stroke-linecap round
           line 6,6 14,14
           line 14,6 6,14"
    fi
    render "$name" 20 20 "$(mvg "$name" <<EOF
$bg
$g
EOF
)"
}

# Check box of the agreement row: 20 x 20, a 16 px box.
checkbox() {
    local name=$1 state=$2
    if [[ $state == on ]]; then
        render "$name" 20 20 "$(mvg "$name" <<EOF
fill '$ACCENT' stroke none roundrectangle 2,2 18,18 3.5,3.5
fill none stroke white stroke-width 1.9 stroke-linecap round stroke-linejoin round
polyline 6.2,10.3 8.9,13 13.9,7.4
EOF
)"
    else
        render "$name" 20 20 "$(mvg "$name" <<EOF
fill white stroke '#98a3b3' stroke-width 1.2 roundrectangle 2.6,2.6 17.4,17.4 3,3
EOF
)"
    fi
}

# Fold arrows of chk_fold: 16 x 16 chevrons. "fold" is the closed panel (pointing down),
# "unfold" the open one (pointing up). The chevron is symmetric, so the right-to-left picture only
# differs in its name; it is kept separate so a skin maker can give it a direction of its own.
chevron() {
    local name=$1 dir=$2
    local pts="4.5,6.5 8,10 11.5,6.5"
    [[ $dir == up ]] && pts="4.5,10 8,6.5 11.5,10"
    render "$name" 16 16 "$(mvg "$name" <<EOF
fill none stroke '$INK_SOFT' stroke-width 1.5 stroke-linecap round stroke-linejoin round
polyline $pts
EOF
)"
}

# Progress fills: stretched over the filled part of a 6 px bar.
progress_fill() {
    local name=$1 from=$2 to=$3
    convert -size $((64 * F))x$((6 * F)) -define gradient:angle=90 gradient:"$from"-"$to" "$tmp/$name.png"
    save "$tmp/$name.png" "$name"
}

# Banner dots: 8 x 8.
dot() {
    local name=$1 alpha=$2
    render "$name" 8 8 "$(mvg "$name" <<EOF
fill 'rgba(0,0,0,0.18)' stroke none circle 4,4 4,0
fill 'rgba(255,255,255,$alpha)' circle 4,4 4,0.8
EOF
)"
}

# Small logo of the title row: 108 x 32, mark and brand name.
small_logo() {
    local m; m=$(mark_at $((22 * SS)))
    convert -size $((108 * SS))x$((32 * SS)) xc:none \
        "$m" -geometry +0+$((5 * SS)) -composite \
        -draw "scale $SS,$SS font '$FONT_BOLD' font-size 14.5 fill '$INK' text 29,21.5 'Zorkan'" \
        -filter Box -resize "$((108 * F))x$((32 * F))!" "$tmp/left_log.png"
    save "$tmp/left_log.png" "left_log.png"
}

# Product logo of the home page: 284 x 52, mark and product name, centred.
big_logo() {
    local m; m=$(mark_at $((50 * SS)))
    convert -size $((284 * SS))x$((52 * SS)) xc:none \
        "$m" -geometry +$((14 * SS))+$((1 * SS)) -composite \
        -draw "scale $SS,$SS font '$FONT_BOLD' font-size 30 fill '$INK' text 76,37 'Zorkan'
               fill '$ACCENT' text 190,37 'Notes'" \
        -filter Box -resize "$((284 * F))x$((52 * F))!" "$tmp/logo.png"
    save "$tmp/logo.png" "logo.png"
}

# Default banner, 650 x 290: shown until the feed's pictures arrive. No words but the product's
# name, so it serves every language.
default_banner() {
    local W=650 H=290 m
    m=$(mark_at $((60 * SS)))
    convert -size $((W * SS))x$((H * SS)) -define gradient:angle=120 gradient:'#2f72d4'-'#173f80' \
        -draw "scale $SS,$SS stroke none
               fill 'rgba(255,255,255,0.06)' circle 560,20 560,215
               fill 'rgba(255,255,255,0.05)' circle 640,300 640,170
               fill 'rgba(255,255,255,0.04)' circle 40,320 40,170
               push graphic-context
               translate 0,-8
               fill 'rgba(0,0,0,0.10)' roundrectangle 352,70 612,252 12,12
               fill 'rgba(0,0,0,0.08)' roundrectangle 350,66 614,250 13,13
               fill white roundrectangle 348,58 608,240 10,10
               fill '#f1f5fb' path 'M 348,86 L 608,86 L 608,68 Q 608,58 598,58 L 358,58 Q 348,58 348,68 Z'
               fill '#ff6b62' circle 362,72 362,76
               fill '#ffc24b' circle 376,72 376,76
               fill '#35c46a' circle 390,72 390,76
               fill '#eef3fb' path 'M 348,86 L 420,86 L 420,240 L 358,240 Q 348,240 348,230 Z'
               fill '$ACCENT' roundrectangle 358,98 410,106 3,3
               fill '#c9d6ea' roundrectangle 358,116 404,122 3,3
                              roundrectangle 358,130 398,136 3,3
                              roundrectangle 358,144 406,150 3,3
               fill '$INK' roundrectangle 436,102 540,112 4,4
               fill '#d5dce6' roundrectangle 436,124 590,130 3,3
                              roundrectangle 436,138 584,144 3,3
                              roundrectangle 436,152 560,158 3,3
               fill '$ACCENT' roundrectangle 436,174 448,186 3,3
               fill none stroke white stroke-width 1.6 stroke-linecap round stroke-linejoin round
               polyline 439,180 441.5,182.5 445.5,177.5
               stroke none fill '#d5dce6' roundrectangle 456,177 560,183 3,3
               fill white stroke '#b8c3d3' stroke-width 1.2 roundrectangle 436.6,196.6 447.4,207.4 3,3
               stroke none fill '#d5dce6' roundrectangle 456,199 540,205 3,3
               pop graphic-context
               push graphic-context
               translate 0,-20
               fill 'rgba(0,0,0,0.12)' roundrectangle 302,172 402,262 8,8
               fill '#ffd66e' roundrectangle 300,168 400,258 8,8
               fill '#f5c443' path 'M 376,258 L 400,234 L 400,250 Q 400,258 392,258 Z'
               fill 'rgba(120,80,0,0.35)' roundrectangle 314,186 374,191 2.5,2.5
                                          roundrectangle 314,198 384,203 2.5,2.5
                                          roundrectangle 314,210 360,215 2.5,2.5
               pop graphic-context
               fill 'rgba(255,255,255,0.22)' roundrectangle 52,66 120,134 18,18" \
        "$m" -geometry +$((56 * SS))+$((70 * SS)) -composite \
        -draw "scale $SS,$SS font '$FONT_BOLD' font-size 34 fill white text 54,178 'Zorkan Notes'
               stroke none fill 'rgba(255,255,255,0.55)' roundrectangle 57,194 97,198 2,2" \
        -filter Box -resize "$((W * F))x$((H * F))!" -alpha off "$tmp/default.png"
    save "$tmp/default.png" "default.png"
}

make_mark

for F in 1 2; do
    SS=$((4 * F))
    primary_button button_normal.png   "$ACCENT"         "$ACCENT_EDGE"
    primary_button button_hover.png    "$ACCENT_HOVER"   "$ACCENT"
    primary_button button_pressing.png "$ACCENT_PRESSED" "$ACCENT_PRESSED"
    primary_button button_disable.png  "$DISABLED"       "$DISABLED"

    secondary_button browse-df.png white         "$LINE"
    secondary_button browse-ho.png "$HOVER_FILL" "$ACCENT"
    secondary_button hide-df.png   white         "$LINE"
    secondary_button hide-ho.png   "$HOVER_FILL" "$ACCENT"

    title_button minzoom-df.png min   none      "$INK_SOFT"
    title_button minzoom-ho.png min   '#e8ecf2' "$INK"
    title_button close-df.png   close none      "$INK_SOFT"
    title_button close-ho.png   close '#e5484d' white

    checkbox checked.png   on
    checkbox unchecked.png off

    chevron fold.png     down
    chevron fold_rtl.png down
    chevron unfold.png   up

    progress_fill progress.png     "$ACCENT"  '#3a86ef'
    progress_fill progress_rtl.png '#d6e6ff' "$ACCENT_LIGHT"

    dot banner_normal.png   0.55
    dot banner_selected.png 1

    small_logo
    big_logo
    default_banner
done

echo "make-pictures: wrote $(ls "$out" | wc -l) pictures to $out"
