#!/usr/bin/env bash
# The built man pages are lint-clean for mandoc (every level, style included) and for groff with
# all warnings; both are quiet when a page is clean.
# Usage: man_lint.sh MAN_DIR
set -euo pipefail
dir=$1
pages=("$dir/vmkiln.1" "$dir/vmkiln.yml.5")
out=$(mandoc -T lint -W all "${pages[@]}" 2>&1) || true
out+=$(groff -man -ww -z "${pages[@]}" 2>&1) || true
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
