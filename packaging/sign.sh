#!/usr/bin/env bash
# Signs veltara-dictation and veltara-transcriber with the hardened runtime and the shared
# entitlements. The identity is required: a signature nobody chose is worse than none.
#
#   packaging/sign.sh [--timestamp] IDENTITY [PROGRAM...]
#
# IDENTITY is what codesign's --sign takes (a certificate name or hash, or "-" for an ad-hoc
# signature on a development machine). --timestamp asks Apple's timestamp server for a secure
# timestamp, which notarisation needs; without it no timestamp is requested, so signing works
# offline. PROGRAM defaults to both programs of the macos preset's build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
entitlements="$here/veltara.entitlements"

usage() {
  echo "usage: $(basename "$0") [--timestamp] IDENTITY [PROGRAM...]" >&2
  exit 2
}

timestamp=--timestamp=none
while (($#)); do
  case $1 in
  --timestamp) timestamp=--timestamp; shift ;;
  --) shift; break ;;
  -?*) echo "sign.sh: unknown option $1" >&2; usage ;;
  *) break ;;
  esac
done

(($#)) || { echo "sign.sh: no signing identity given; refusing to sign" >&2; usage; }
identity=$1
shift
[[ -n $identity ]] || { echo "sign.sh: the signing identity is empty; refusing to sign" >&2; usage; }

programs=("$@")
if ((${#programs[@]} == 0)); then
  programs=("$root/build/macos/dictation/veltara-dictation"
            "$root/build/macos/transcriber/veltara-transcriber")
fi
for program in "${programs[@]}"; do
  [[ -f $program ]] || { echo "sign.sh: $program does not exist; build it first" >&2; exit 1; }
done
command -v codesign >/dev/null || { echo "sign.sh: codesign not found (Xcode command-line tools)" >&2; exit 1; }

for program in "${programs[@]}"; do
  # --force replaces the linker's ad-hoc signature of a fresh build.
  codesign --force --sign "$identity" --options runtime --entitlements "$entitlements" \
    "$timestamp" "$program"
  codesign --verify --strict --verbose=2 "$program"
done
