#!/usr/bin/env bash
# Redraws the program's pictures with ImageMagick. PNGs: 8-bit RGBA without
# text chunks; banners: 24-bit uncompressed BMP.
set -euo pipefail
cd "$(dirname "$0")"
png=(-strip -define png:exclude-chunks=date,time,text,ztxt,itxt -define png:color-type=6 -define png:bit-depth=8)

# token(file, body colour, cap colour)
token() {
  convert -size 83x45 xc:none \
    -fill '#c8c8c8' -stroke '#707070' -draw 'roundrectangle 62,15 80,30 2,2' \
    -fill '#909090' -stroke none -draw 'rectangle 67,19 70,21' -draw 'rectangle 73,19 76,21' \
    -fill "$2" -stroke '#404040' -strokewidth 1 -draw 'roundrectangle 4,6 64,39 12,12' \
    -fill "$3" -stroke none -draw 'roundrectangle 8,10 26,35 8,8' \
    -fill '#ffffff80' -draw 'ellipse 40,14 16,4 0,360' \
    "${png[@]}" "PNG32:$1"
}
token TokenIcon.png '#3a5a9a' '#1e2e50'
token MorvelaLilIcon.png '#9b7fc4' '#5e4585'
token MorvelaGRIcon.png '#8a9096' '#50565c'
token Morvela_Pica.png '#3f9a72' '#23583f'

convert -size 83x45 xc:none \
  -fill '#f4f4f0' -stroke '#606060' -draw 'roundrectangle 10,2 72,42 5,5' \
  -fill '#d9b446' -stroke '#8a6d1e' -draw 'roundrectangle 18,14 32,26 2,2' \
  -stroke '#8a6d1e' -draw 'line 18,20 32,20' -draw 'line 25,14 25,26' \
  -stroke none -fill '#3a5a9a' -draw 'rectangle 40,32 66,36' \
  "${png[@]}" PNG32:SmartCardIcon.png

convert -size 32x32 xc:none \
  -fill '#3a5a9a' -stroke '#1e2e50' -draw 'roundrectangle 2,8 24,24 6,6' \
  -fill '#c8c8c8' -stroke '#707070' -draw 'rectangle 24,12 30,20' \
  -fill '#ffffff' -stroke none -draw 'circle 10,16 10,12' \
  "${png[@]}" PNG32:icon.png

convert -size 59x525 gradient:'#b6bed3'-'#ffffff' -rotate 90 \
  -fill '#3a5a9a' -draw 'rectangle 0,0 524,5' \
  -fill '#9b7fc4' -draw 'polygon 0,6 90,6 60,58 0,58' \
  -type TrueColor -compress None BMP3:MainWindowHeader.bmp

convert -size 44x525 gradient:'#ffffff'-'#dee4e4' -rotate 90 \
  -fill '#3a5a9a' -draw 'rectangle 0,40 524,43' \
  -fill '#b6bed3' -draw 'polygon 524,0 440,0 470,39 524,39' \
  -type TrueColor -compress None BMP3:MainWindowFooter.bmp
