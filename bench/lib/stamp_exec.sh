#!/usr/bin/env bash
# Started by WebKitWebDriver in place of the app: puts the wall-clock time (seconds, microseconds) in the app's
# environment as QUELT_EXEC_AT, then becomes the app. A builtin clock, so no process starts in between.
export QUELT_EXEC_AT=$EPOCHREALTIME
exec "$QUELT_APP" "$@"
