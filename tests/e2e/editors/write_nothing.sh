#!/bin/sh
# Test editor that ends without saving: the file it is given is left as it was.
if [ -n "$QP_EDITOR_LOG" ]; then
  printf '[%s]' "$@" >>"$QP_EDITOR_LOG"
  printf '\n' >>"$QP_EDITOR_LOG"
fi
exit 0
