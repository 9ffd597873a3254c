#!/usr/bin/env bash
# Draws the menu icon at the sizes the package installs: the picture of
# tool/Images/icon.png (drawn on 32 x 32 by tool/Images/draw-images.sh),
# scaled. PNGs: 8-bit RGBA without text chunks.
set -euo pipefail
cd "$(dirname "$0")"
png=(-strip -define png:exclude-chunks=date,time,text,ztxt,itxt -define png:color-type=6 -define png:bit-depth=8)

for n in 48 64 128; do
  s=$(awk -v n="$n" 'BEGIN { print n / 32 }')
  convert -size "${n}x${n}" xc:none \
    -draw "scale $s,$s fill '#3a5a9a' stroke '#1e2e50' roundrectangle 2,8 24,24 6,6" \
    -draw "scale $s,$s fill '#c8c8c8' stroke '#707070' rectangle 24,12 30,20" \
    -draw "scale $s,$s fill '#ffffff' stroke none circle 10,16 10,12" \
    "${png[@]}" "PNG32:morvelaproperties-$n.png"
done
