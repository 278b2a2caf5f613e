#!/usr/bin/env bash
# WebKitWebDriver starts this in place of the app, so a test can read the app's exit code afterwards.
# The arguments the app was given, one per line, for tests that compare them with what it passes on.
[[ -n ${QUELT_ARGS_FILE:-} ]] && printf '%s\n' "$@" >"$QUELT_ARGS_FILE"
# Signals the app is started with ignored (names as trap takes them, "HUP INT"), as `nohup` or a shell's
# background job starts a program.
[[ -n ${QUELT_IGNORED_SIGNALS:-} ]] && trap '' $QUELT_IGNORED_SIGNALS
# Preload libraries for the app alone (the slow disk of the failure scripts, the taken inspector port), a list
# separated by colons as LD_PRELOAD takes it, not for the driver that starts it.
if [[ -n ${QUELT_APP_PRELOAD:-} ]]; then
  LD_PRELOAD="$QUELT_APP_PRELOAD${LD_PRELOAD:+:$LD_PRELOAD}" "$QUELT_BIN" "$@"
else
  "$QUELT_BIN" "$@"
fi
code=$?
[[ -n ${QUELT_EXIT_FILE:-} ]] && echo "$code" >"$QUELT_EXIT_FILE"
exit "$code"
