#!/usr/bin/env bash
# The module as a user meets it: build and install it, then let OpenSC's pkcs11-tool
# load it, show the library information and list the slots.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

build="$root/build-demo"
step() { printf '\n== %s\n' "$*"; }

step "Building the module"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALMOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target LIB_TALMORP11

step "Installing it as /usr/local/lib/LIB_TALMORP11.so"
cmake --install "$build" --prefix /usr/local >/dev/null
module=/usr/local/lib/LIB_TALMORP11.so

step "Library information (pkcs11-tool -I)"
pkcs11-tool --module "$module" -I || true

step "Slots (pkcs11-tool -L)"
pkcs11-tool --module "$module" -L || true
