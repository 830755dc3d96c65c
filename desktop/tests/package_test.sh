#!/usr/bin/env bash
# Makes the Debian package of the Linux program and checks it as a person
# would meet it: apt can install it here (its dependencies resolve), the
# menu entry is valid and names the installed program and icon, and the
# program taken out of the package passes its self-test under Xvfb.
#   usage: package_test.sh BUILD_DIR
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/scripts/lib/prelude.sh"
build="$(cd "$1" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/quaverly-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
rm -f "$build"/quaverly-desktop_*.deb
(cd "$build" && logged "$work/cpack.log" cpack)
deb="$(ls "$build"/quaverly-desktop_*.deb)"
logged "$work/apt.log" apt-get install --simulate --no-install-recommends "$deb"
dpkg-deb -x "$deb" "$work"
entry="$work/usr/share/applications/quaverly-desktop.desktop"
desktop-file-validate "$entry" || die "the desktop entry is not valid"
grep -qx 'Exec=quaverly-desktop' "$entry" || die "the desktop entry does not start quaverly-desktop"
[[ -x "$work/usr/bin/quaverly-desktop" ]] || die "no program in the package"
[[ -s "$work/usr/share/icons/hicolor/scalable/apps/quaverly-desktop.svg" ]] || die "no icon in the package"
"$root/desktop/tests/xvfb_selftest.sh" "$work/usr/bin/quaverly-desktop" "$build/selftest-window.png"
say "package ok: ${deb##*/}"
