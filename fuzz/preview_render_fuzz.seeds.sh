#!/bin/sh
# Writes seed inputs of a megabyte each for preview_render_fuzz into the
# folder $1, generated here rather than committed: the heaviest streams a
# printout of that length can be (text in every position, wide images line
# after line, a dot after a million form feeds, the longest line spacing).
# The first two bytes of each are the target's setup and page-limit bytes
# (see its source).
#
# $2 is how long the run lasts, in seconds. A short run (under 300 s, as in
# `make test`) gets none of them: one of these takes the target a good part
# of a second, so a short run would spend itself on them; it starts from the
# small committed seeds instead, and `make fuzz` from both, with the
# committed seeds of fuzz/long-seeds/preview_render_fuzz (the large flag).
set -eu
out="$1"
[ "${2:-600}" -ge 300 ] || exit 0
cp "$(dirname "$0")/long-seeds/preview_render_fuzz/"* "$out/"
mega=1048574  # the stream, after the two bytes

# Text, ink at 72 dpi (setup 16), one page.
printf '\020\000' >"$out/mega_text"
head -c "$mega" /dev/zero | tr '\0' 'W' >>"$out/mega_text"

# 120 dpi images of 1280 columns, each closed by CR LF, ink at 72 dpi.
unit="$out/.unit"
printf '\033L\000\005' >"$unit"
head -c 1280 /dev/zero | tr '\0' '\377' >>"$unit"
printf '\r\n' >>"$unit"
printf '\020\000' >"$out/mega_images"
i=0
while [ "$i" -lt 815 ]; do cat "$unit" >>"$out/mega_images"; i=$((i + 1)); done
rm -f "$unit"

# Form feeds, then one dot: letter pages (setup 4 | 16), at most two.
printf '\024\001' >"$out/mega_form_feeds"
head -c $((mega - 10)) /dev/zero | tr '\0' '\014' >>"$out/mega_form_feeds"
printf '\033K\001\000\377' >>"$out/mega_form_feeds"

# Line spacing 255/216 inch and a dot on every line, grid drawing (setup 2).
printf '\002\000\0333\377' >"$out/mega_line_spacing"
head -c $((mega / 6 - 1)) /dev/zero | sed 's/\x00/\x1bK\x01\x00\xff\n/g' >>"$out/mega_line_spacing"
