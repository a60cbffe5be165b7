#!/bin/sh
# Test editor. The file to edit is the last argument. An empty or missing file gets the text of
# QP_EDITOR_TEXT (a two-line letter when unset); a file that already holds text gets the line
# "edited again." added, so a second run shows it was handed the text saved before.
# QP_EDITOR_LOG, when set, names a file that gets one line per start: every argument in [].
# QP_EDITOR_MODE, when set, names a file that gets `stty -a` of the terminal the editor runs on.
for file in "$@"; do :; done
if [ -n "$QP_EDITOR_LOG" ]; then
  printf '[%s]' "$@" >>"$QP_EDITOR_LOG"
  printf '\n' >>"$QP_EDITOR_LOG"
fi
if [ -n "$QP_EDITOR_MODE" ]; then
  stty -a >"$QP_EDITOR_MODE" 2>&1
fi
if [ -s "$file" ]; then
  printf 'edited again.\n' >>"$file"
else
  printf '%s' "${QP_EDITOR_TEXT-Dear Kelvar,
the editor wrote this.
}" >"$file"
fi
