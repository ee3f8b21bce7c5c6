#!/usr/bin/env bash
# Pictures of the logon page, the preferences dialog, the status window, the about box, the
# certificate choice, the token PIN dialog and the question before an update for a look by eye, in
# English and in Chinese, with the catalogues installed next to the program. Runs under Xvfb with
# a window manager (openbox), so the windows carry a frame with their title as on a desktop, on a
# private machine root, and writes PNGs to the folder given (default: build/dialog-shots).
# Usage: client/ui/dialogs/tests/screenshots.sh [out-dir]   (needs a build: the vorn_dialog_shots target)
set -euo pipefail
cd "$(dirname "$0")/../../../.."
out=${1:-build/dialog-shots}
driver=build/bin/vorn_dialog_shots
[ -x "$driver" ] || cmake --build build --target vorn_dialog_shots -j4

# shellcheck source=../../../../tests/support/screenshots.sh
. tests/support/screenshots.sh
shots_install_tools
shots_start_display 1100x560x24
shots_start_wm
shots_take "$driver" "$out"
