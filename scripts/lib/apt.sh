# The machine state the set-up reads (installed packages, apt's source lists
# and indexes) and the apt steps that change it. Each place can be pointed
# elsewhere, so the set-up can be tried against any state:
#   QUAVERLY_DPKG_ADMINDIR  dpkg's database (default: dpkg's own)
#   QUAVERLY_APT_LISTS      apt's package and source indexes (default: apt's)
#   QUAVERLY_APT_ETC        apt's configuration folder with the sources (default: apt's)
# The apt commands are given the same places, so what they write is what is read.

apt_dirs() {
  local lists="" etc=""
  eval "$(apt-config shell lists Dir::State::Lists/d etc Dir::Etc/d)"
  apt_lists="${QUAVERLY_APT_LISTS:-${lists:-/var/lib/apt/lists/}}"
  apt_etc="${QUAVERLY_APT_ETC:-${etc:-/etc/apt/}}"
  apt_lists="${apt_lists%/}" apt_etc="${apt_etc%/}"
  apt_options=(-o "Dir::State::Lists=$apt_lists/" -o "Dir::Etc=$apt_etc/")
}

# Prints the packages among the arguments that are not installed.
missing_packages() {
  local installed p admindir=()
  [[ -z "${QUAVERLY_DPKG_ADMINDIR:-}" ]] || admindir=(--admindir="$QUAVERLY_DPKG_ADMINDIR")
  # dpkg-query fails for names it has never seen: those are missing too.
  installed="$(dpkg-query "${admindir[@]}" -W -f='${Package} ${Status}\n' "$@" 2>/dev/null || true)"
  for p in "$@"; do
    grep -qxF "$p install ok installed" <<<"$installed" || echo "$p"
  done
}

# Installs the packages among the arguments that are missing; apt's output
# goes to a log whose end is shown if a step fails.
install_packages() {
  local missing log
  mapfile -t missing < <(missing_packages "$@")
  ((${#missing[@]} > 0)) || return 0
  apt_dirs
  say "installing ${missing[*]}"
  log="$(mktemp "${TMPDIR:-/tmp}/quaverly-apt.XXXXXX")"
  logged "$log" as_root apt-get "${apt_options[@]}" update
  logged "$log" as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get "${apt_options[@]}" install -y --no-install-recommends "${missing[@]}"
  rm -f "$log"
}

# A digest of apt's source indexes (names, sizes, times): "none" when there
# are none yet, as on a fresh machine before deb-src is enabled.
source_indexes_digest() {
  local files
  apt_dirs
  files=("$apt_lists"/*_source_Sources*)
  [[ -e "${files[0]}" ]] || { echo none; return; }
  stat -c '%n %s %Y' "${files[@]}" | sha256sum | cut -c1-16
}

# Fills the associative array `version` with the newest version apt knows of
# each source package named.
read_source_versions() {
  local pkg="" field value v shown
  apt_dirs
  version=()
  # apt-cache fails when it knows none of them: then there is nothing to read.
  shown="$(apt-cache "${apt_options[@]}" showsrc --only-source "$@" 2>/dev/null || true)"
  while read -r field value; do
    case "$field" in
      Package:) pkg="$value" ;;
      Version:)
        v="${version[$pkg]:-}"
        if [[ -z "$v" ]] || dpkg --compare-versions "$value" gt "$v"; then version[$pkg]="$value"; fi
        ;;
    esac
  done <<<"$shown"
}

# Prints every version apt knows of a source package, newest first: a mirror
# may lack the newest (a security update's pool) while carrying the release's.
known_source_versions() {
  apt_dirs
  apt-cache "${apt_options[@]}" showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -r -V -u
}

# deb-src entries mirroring the machine's own Debian entries: the same
# addresses, suites and keys, read from apt's configuration at run time.
enable_deb_src() {
  local codename list stanzas f log
  apt_dirs
  list="$apt_etc/sources.list.d/quaverly-deb-src.sources"
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [[ -n "$codename" ]] || die "cannot tell the Debian release from /etc/os-release"
  stanzas="$(
    shopt -s nullglob
    for f in "$apt_etc"/sources.list.d/*.sources; do
      [[ "$f" == "$list" ]] || awk -v codename="$codename" -f "$quaverly_scripts/deb-src.awk" "$f"
    done
    for f in "$apt_etc/sources.list" "$apt_etc"/sources.list.d/*.list; do
      if [[ -f "$f" ]]; then awk -v codename="$codename" -v oneline=1 -f "$quaverly_scripts/deb-src.awk" "$f"; fi
    done
  )"
  [[ -n "$stanzas" ]] || die "no Debian '$codename' entry in apt's sources to derive deb-src from"
  say "enabling deb-src ($list)"
  printf '# Added by the Quaverly scripts: the Debian entries of this machine as deb-src.\n%s\n' "$stanzas" |
    as_root tee "$list" >/dev/null
  log="$(mktemp "${TMPDIR:-/tmp}/quaverly-apt.XXXXXX")"
  logged "$log" as_root apt-get "${apt_options[@]}" update -o Dir::Etc::sourcelist="sources.list.d/${list##*/}" \
    -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0
  rm -f "$log"
}

# Fills `version` for the source packages named, enabling deb-src when apt
# knows of none. Asking apt takes a second and the answer only changes with
# its source indexes, so it is kept in MEMO_DIR under their digest.
# Usage: source_versions MEMO_DIR PACKAGE...
source_versions() {
  local memo_dir="$1" memo p v known; shift
  memo="$memo_dir/.versions-$(source_indexes_digest)"
  if [[ -f "$memo" ]]; then
    version=()
    while read -r p v; do version[$p]="$v"; done <"$memo"
    known=1
    for p in "$@"; do [[ -n "${version[$p]:-}" ]] || known=0; done
    if ((known)); then return 0; fi
  fi
  read_source_versions "$@"
  if ((${#version[@]} < $#)); then
    enable_deb_src
    read_source_versions "$@"
  fi
  for p in "$@"; do
    [[ -n "${version[$p]:-}" ]] || die "apt knows no source package '$p'"
  done
  mkdir -p "$memo_dir"
  rm -f "$memo_dir"/.versions-*
  for p in "$@"; do echo "$p ${version[$p]}"; done >"$memo_dir/.versions-$(source_indexes_digest)"
}
