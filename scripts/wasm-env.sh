# Sourced by the WebAssembly scripts. Debian's emcc runs its JavaScript
# steps on the machine's Node, which must find the node modules Debian
# installed with the emscripten package (acorn among them).
node_modules_dir="$(dpkg -L node-acorn 2>/dev/null | grep -m1 '/acorn$' || true)"
node_modules_dir="$(dirname "${node_modules_dir:-/usr/share/nodejs/acorn}")"
case ":${NODE_PATH:-}:" in
  *":$node_modules_dir:"*) ;;
  *) export NODE_PATH="$node_modules_dir${NODE_PATH:+:$NODE_PATH}" ;;
esac
unset node_modules_dir
