#!/usr/bin/env bash
# Installs what is missing, builds the optimised program and runs it on port 8080.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
cmake --preset release >/dev/null
cmake --build --preset release --target urlshortener >/dev/null
exec build/release/cmd/urlshortener
