#!/usr/bin/env bash
# Draws the program's images with ImageMagick. Run again after changing a colour or a size; the
# PNGs are committed and embedded at build time, so building needs none of this.
set -euo pipefail
cd "$(dirname "$0")"
font=DejaVu-Sans-Bold
# Palette: tab frame 79,69,77; dark panel 40,40,40; separator 180,180,180; accent 25,253,139.
convert -size 32x32 gradient:'rgb(62,55,62)'-'rgb(52,46,52)' \
  -fill 'rgba(255,255,255,0.04)' -draw 'point 3,5 point 19,11 point 27,24 point 9,28 point 14,17' \
  -fill 'rgba(0,0,0,0.10)' -draw 'point 7,13 point 23,3 point 30,19 point 2,22 point 16,30' BackgroundTile.png
convert -size 1x26 gradient:'rgb(96,84,94)'-'rgb(60,52,60)' BandStrip.png
convert -size 296x61 xc:none -fill 'rgb(25,253,139)' -draw 'roundrectangle 14,14 46,46 8,8' \
  -fill 'rgb(40,40,40)' -draw 'circle 30,30 30,38' -fill 'rgb(25,253,139)' -draw 'circle 30,30 30,34' \
  -font $font -pointsize 30 -fill white -annotate +58+41 'Zelvor' TitleImage.png
convert -size 233x61 xc:none -font DejaVu-Sans -pointsize 24 -fill 'rgb(231,219,231)' \
  -annotate +4+40 'Manager' -fill 'rgb(180,180,180)' -draw 'line 0,48 200,48' TitleImage2.png
convert -size 4096x26 gradient:'rgb(66,58,64)'-'rgb(36,32,36)' -fill 'rgb(110,98,108)' \
  -draw 'line 0,0 4095,0' StatusBarBackground.png
convert -size 32x32 gradient:'rgb(48,43,48)'-'rgb(44,40,44)' TabBackground.png
tab() { # name top bottom text-free tab shape with a rounded top
  convert -size 128x46 xc:none \( -size 124x50 gradient:"$2"-"$3" \) -geometry +2+2 -composite \
    \( -size 128x46 xc:black -fill white -draw 'roundrectangle 2,2 125,60 10,10' \) \
    -alpha off -compose CopyOpacity -composite \
    -fill none -stroke 'rgb(180,180,180)' -draw 'roundrectangle 2,2 125,60 10,10' "$1"
}
tab TabButtonOn.png 'rgb(104,92,102)' 'rgb(79,69,77)'
tab TabButtonOff.png 'rgb(64,57,63)' 'rgb(50,45,50)'
tab TabButtonOver.png 'rgb(84,75,83)' 'rgb(64,57,63)'
convert -size 128x46 radial-gradient:'rgba(25,253,139,0.75)'-'rgba(25,253,139,0)' TabButtonBlink.png
convert -size 256x256 xc:none -fill 'rgb(79,69,77)' -draw 'roundrectangle 8,8 247,247 48,48' \
  -fill 'rgb(25,253,139)' -draw 'circle 128,128 128,196' -fill 'rgb(40,40,40)' -draw 'circle 128,128 128,168' \
  -fill 'rgb(25,253,139)' -draw 'circle 128,128 128,146' \
  -stroke 'rgb(231,219,231)' -strokewidth 10 -draw 'line 60,60 98,98 line 196,60 158,98 line 60,196 98,158 line 196,196 158,158' \
  zelvor-manager.png
# JUCE reads 8-bit PNGs most simply.
mogrify -depth 8 *.png
