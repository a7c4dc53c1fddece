#!/usr/bin/env bash
# Installs the settings file. A new installation gets the shipped file, readable by every
# user (0644). Over an earlier installation's file it adds only the keys that file lacks,
# with their shipped values and the comment lines that explain them (into their section,
# or as a whole section at the end), and keeps every line already there, its owner and
# its mode; a file that already has every key is left untouched. Only a file readable by
# its owner alone, which early installs left behind, is made readable by everyone, since
# the programs that use the module run as the desktop user.
#   install-settings.sh SHIPPED INSTALLED
set -euo pipefail
shipped=$1
installed=$2

if [ ! -e "$installed" ] && [ ! -L "$installed" ]; then
  mkdir -p "$(dirname "$installed")"
  install -m 0644 "$shipped" "$installed"
  exit 0
fi

# The file itself, also when the installed name is a link to it.
target=$(readlink -f "$installed")
[ -f "$target" ] || { echo "install-settings: $installed is not a regular file" >&2; exit 1; }

if [ $(( 8#$(stat -c '%a' "$target") & 8#077 )) -eq 0 ]; then
  chmod go+r "$target"
fi

# Sections and keys are matched as the module reads them: trimmed, letter case aside.
# Lines starting with '#' or ';' are comments; a comment block directly above a key or
# a section header (no blank line between) travels with it.
merged=$(mktemp "$(dirname "$target")/.talmor-settings.XXXXXX")
trap 'rm -f "$merged"' EXIT
awk '
  function trim(s) { sub(/^[ \t\r\n]+/, "", s); sub(/[ \t\r\n]+$/, "", s); return s }
  function kind(line,    t) {
    t = trim(line)
    if (t == "") return "blank"
    if (t ~ /^[#;]/) return "comment"
    if (t ~ /^\[/) return (index(t, "]") > 0) ? "section" : "other"
    return (index(t, "=") > 0) ? "key" : "other"
  }
  function section_of(line,    t) { t = trim(line); return tolower(trim(substr(t, 2, index(t, "]") - 2))) }
  function key_of(line) { return tolower(trim(substr(line, 1, index(line, "=") - 1))) }

  # The shipped file: every section and key with the lines that go with it.
  FNR == NR {
    k = kind($0)
    if (k == "blank") { pending = ""; next }
    if (k == "comment") { pending = pending $0 "\n"; next }
    if (k == "section") {
      sec = section_of($0)
      if (!(sec in sectionText)) { order[++sections] = sec; sectionText[sec] = pending $0 "\n" }
      pending = ""
      next
    }
    if (k == "key") {
      key = key_of($0)
      if (!((sec, key) in keyText)) { keys[sec] = keys[sec] SUBSEP key; keyText[sec, key] = pending $0 "\n" }
      pending = ""
    }
    next
  }

  # The installed file: what it has, and the line after which each section ends.
  {
    if (FNR == 1) sec = ""
    line[FNR] = $0
    lines = FNR
    k = kind($0)
    if (k == "section") { sec = section_of($0); seen[sec] = 1; last[sec] = FNR }
    else if (k == "key") { has[sec, key_of($0)] = 1; if (sec != "") last[sec] = FNR }
  }

  # The lines a section lacks, in shipped order.
  function missing(sec,    n, list, i, out) {
    out = ""
    n = split(keys[sec], list, SUBSEP)
    for (i = 2; i <= n; i++) if (!((sec, list[i]) in has)) out = out keyText[sec, list[i]]
    return out
  }

  # Exits 3 when the installed file lacks nothing.
  END {
    added = 0
    for (i = 1; i <= sections; i++) {
      sec = order[i]
      if (!(sec in seen)) { added = 1; continue }
      text = missing(sec)
      if (text != "") { add[last[sec]] = add[last[sec]] text; added = 1 }
    }
    if (!added) exit 3
    for (n = 1; n <= lines; n++) { print line[n]; if (n in add) printf "%s", add[n] }
    for (i = 1; i <= sections; i++) {
      sec = order[i]
      if (sec in seen) continue
      printf "\n%s%s", sectionText[sec], missing(sec)
    }
  }
' "$shipped" "$target" >"$merged" || status=$?

# Nothing lacking: the file stays as it is, byte for byte.
[ "${status:-0}" -ne 3 ] || exit 0
[ "${status:-0}" -eq 0 ] || { echo "install-settings: cannot merge $shipped into $installed" >&2; exit 1; }
# The new text replaces the old in one step, as the old file's owner and with its mode.
chown --reference="$target" "$merged"
chmod --reference="$target" "$merged"
mv -f "$merged" "$target"
trap - EXIT
