#!/usr/bin/env bash
# Checks that every C++ file of the project follows .clang-format; prints what differs and
# fails when anything does. Run from anywhere: ./tools/check_format.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is missing (./setup.sh installs it)" >&2; exit 2; }
mapfile -d '' files < <(find core gui tests bench fuzz tools -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
clang-format --dry-run --Werror --style=file "${files[@]}"
