#!/bin/sh
# Draws the program icon (icon.png, 128x128): a blue rounded square with a white down arrow over a
# tray. Needs ImageMagick; run it again after changing the drawing and commit the result.
set -eu
out="${1:-$(dirname "$0")/icon.png}"
convert -size 128x128 xc:none \
  -fill '#2663bf' -draw 'roundrectangle 4,4 123,123 24,24' \
  -fill white -draw 'rectangle 54,22 73,70' \
  -draw 'polygon 34,62 93,62 63,96' \
  -draw 'rectangle 30,100 97,108' \
  -strip -define png:exclude-chunks=date,time "$out"
