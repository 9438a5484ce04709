#!/bin/sh
# The manual pages render without a word hyphenated across lines (an option name split in two
# cannot be searched for or copied), at the widths terminals commonly have.
set -eu
status=0
for page in "$@"; do
  for width in 60 80 100 132; do
    # groff marks a hyphenation break with U+2010 at the end of the line.
    if groff -man -Tutf8 -rLL="${width}n" "$page" 2>/dev/null | grep -n "$(printf '\342\200\220')\$"; then
      echo "$page: hyphenated at width $width"
      status=1
    fi
  done
done
exit $status
