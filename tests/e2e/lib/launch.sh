#!/usr/bin/env bash
# WebKitWebDriver starts this in place of the app, so a test can read the app's exit code afterwards.
"$QUELT_BIN" "$@"
code=$?
[[ -n ${QUELT_EXIT_FILE:-} ]] && echo "$code" >"$QUELT_EXIT_FILE"
exit "$code"
