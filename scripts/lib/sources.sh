# Upstream sources from Debian's source packages, checked against their
# .dsc (apt has checked the .dsc against the archive's signed index).
# Needs lib/apt.sh (apt_dirs sets apt_options).

# Downloads a source package into the shared download folder and checks each
# upstream tarball against the digest in the .dsc (apt has checked the .dsc
# against the archive's signed index). Prints the tarball's path.
# Usage: fetch_orig PACKAGE VERSION DOWNLOAD_DIR LOG [APT_SELECTOR]
# (the selector, default PACKAGE=VERSION, may name a suite instead:
# PACKAGE/SUITE).
fetch_orig() {
  local pkg="$1" ver="$2" dl="$3" log="$4" selector="${5:-$1=$2}" dsc tarball why
  dsc="$dl/${pkg}_${ver#*:}.dsc"
  if ! tarball="$(checked_orig "$dsc" 2>/dev/null)"; then
    say "$pkg $ver: downloading the source package"
    mkdir -p "$dl"
    rm -f "$dsc"
    # Exit status ignored on purpose: Debian's diff of some packages is
    # missing on the archive (chromaprint), and only the .dsc and the
    # upstream tarball are needed; both are checked below.
    (cd "$dl" && apt-get "${apt_options[@]}" source --download-only -qq "$selector") >>"$log" 2>&1 || true
    [[ -f "$dsc" ]] || { tail -n 20 "$log" >&2; die "$pkg $ver: the .dsc did not download"; }
    why="$(mktemp "${TMPDIR:-/tmp}/quaverly-orig.XXXXXX")"
    tarball="$(checked_orig "$dsc" 2>"$why")" || die "$pkg $ver: $(cat "$why")"
    rm -f "$why"
  fi
  echo "$tarball"
}

# Prints the .dsc's upstream tarball when it is there and matches its
# SHA-256; otherwise says why on standard error and fails.
checked_orig() {
  local dsc="$1" sum size name file=""
  [[ -f "$dsc" ]] || { echo "no ${dsc##*/}" >&2; return 1; }
  while read -r sum size name; do
    [[ "$name" == *.orig.tar.* && "$name" != *.asc ]] || continue
    file="${dsc%/*}/$name"
    [[ -f "$file" ]] || { echo "$name did not download" >&2; return 1; }
    [[ "$(sha256sum "$file" | cut -d' ' -f1)" == "$sum" ]] ||
      { rm -f "$file"; echo "$name does not match the SHA-256 in the .dsc" >&2; return 1; }
  done < <(awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $1, $2, $3 }' "$dsc")
  [[ -n "$file" ]] || { echo "${dsc##*/} names no upstream tarball" >&2; return 1; }
  echo "$file"
}

