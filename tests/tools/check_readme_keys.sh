#!/usr/bin/env bash
# The README's configuration reference, the keys the library's code reads and
# the keys larkway-host check-config knows must be the same, so that none of
# the three drifts away from the others.
#
#   check_readme_keys.sh SOURCE_DIR HOST [RUNNER]
#
# Keys in the code: the names read from an ini section in
# src/config/configuration.cpp (section [Settings] and server sections),
# src/config/spool_settings.cpp (the spool's keys in [Settings]) and
# src/config/metrics_settings.cpp (the metrics keys of [Settings]),
# src/config/database_settings.cpp ([DATABASE] and [Redis]) and the fallback
# secrets asked for anywhere in src/ ([Fallback]).
set -euo pipefail
source=$1 host=$2 runner=${3:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- the README's tables: "label key" lines -----------------------------------
awk '
  /^## / { inref = ($0 ~ /^## Configuration reference/); label = ""; next }
  !inref { next }
  /^### / {
    label = ""
    if ($0 ~ /\[Settings\]/) label = "liblarkway_client.ini [Settings]"
    else if ($0 ~ /server sections/) label = "liblarkway_client.ini [server]"
    else if ($0 ~ /\[DATABASE\]/) label = "database.ini [DATABASE]"
    else if ($0 ~ /\[Redis\]/) label = "database.ini [Redis]"
    else if ($0 ~ /\[Fallback\]/) label = "liblarkway_fallback.ini [Fallback]"
    next
  }
  label != "" && /^\| `/ {
    split($0, cells, "|"); key = cells[2]; gsub(/[ `]/, "", key); print label " " key
  }
' "$source/README.md" | sort -u >"$work/readme"

# ---- the code ---------------------------------------------------------------------
{
  perl -0777 -ne 'while (/\b(kSettings|section|name)\)?,\s*L?"([A-Za-z0-9_]+)"/g) {
    print(($1 eq "kSettings" ? "liblarkway_client.ini [Settings]" : "liblarkway_client.ini [server]"), " $2\n") }' \
    "$source/src/config/configuration.cpp" "$source/src/config/spool_settings.cpp"
  perl -0777 -ne 'while (/L?"Settings",\s*L?"([A-Za-z0-9_]+)"/g) { print "liblarkway_client.ini [Settings] $1\n" }' \
    "$source/src/config/metrics_settings.cpp"
  perl -0777 -ne 'while (/\bsection,\s*L?"([A-Za-z0-9_]+)"/g) { print "database.ini [DATABASE] $1\n" }' \
    "$source/src/config/database_settings.cpp"
  perl -0777 -ne 'while (/L?"Redis",\s*L?"([A-Za-z0-9_]+)"/g) { print "database.ini [Redis] $1\n" }' \
    "$source/src/config/database_settings.cpp"
  perl -0777 -ne 'while (/FallbackSecret\(\s*L?"([A-Za-z0-9_]+)"/g) { print "liblarkway_fallback.ini [Fallback] $1\n" }' \
    $(find "$source/src" -name '*.cpp')
} | sort -u >"$work/code"

# ---- larkway-host check-config --list-keys -------------------------------------------
if [[ -n "$runner" ]]; then "$runner" "$host" check-config --list-keys; else "$host" check-config --list-keys; fi |
  tr -d '\r' | sort -u >"$work/host"

failed=0
# compare A B WHAT [EXCLUDE]: lines matching EXCLUDE are left out of both.
compare() {
  local a=$1 b=$2 what=$3 exclude=${4:-}
  pick() { if [[ -n "$exclude" ]]; then grep -v -e "$exclude" "$work/$1" || true; else cat "$work/$1"; fi; }
  if ! diff <(pick "$a") <(pick "$b") >"$work/diff"; then
    echo "$what differ (< $a, > $b):"
    cat "$work/diff"
    failed=1
  fi
}
[[ -s "$work/readme" ]] || { echo "no configuration reference tables found in README.md"; exit 1; }
compare readme code "the README's keys and the keys the code reads"
compare readme host "the README's keys and the keys check-config knows"
((failed == 0)) || exit 1
echo "configuration reference: $(wc -l <"$work/readme") keys, the same in README.md, the code and check-config"
