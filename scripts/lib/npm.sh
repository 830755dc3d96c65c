# Sourced by scripts that run the page tools: checks Node and installs the
# npm packages of package-lock.json, once per change of the lock file.
quaverly_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# Vite needs Node 20.19 or later.
require_node() {
  command -v node >/dev/null || die "Node.js 20.19 or later is needed for the page (node not found)"
  command -v npm >/dev/null || die "npm is needed for the page (npm not found)"
  local version; version="$(node -p 'process.versions.node')"
  node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' ||
    die "Node.js 20.19 or later is needed for the page (found $version)"
}

# npm ci when node_modules was not installed from the current lock file.
npm_packages() {
  require_node
  local stamp="$quaverly_root/node_modules/.quaverly-lock.sha256" want
  want="$(sha256sum "$quaverly_root/package-lock.json" | cut -d' ' -f1)"
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    (cd "$quaverly_root" && logged "$(mktemp)" npm ci --no-audit --no-fund)
    echo "$want" >"$stamp"
  fi
}
