# shellcheck shell=bash
# Sourced by the scripts that need Debian's archive: debian_mirror SUITE prints the first "deb" URI
# of the machine's own apt sources that carries SUITE (bookworm for the main archive of Debian 12),
# so that nothing in this repository names a package host. Reads /etc/apt/sources.list, then
# /etc/apt/sources.list.d/*.list (one-line form) and *.sources (deb822 form) in apt's order;
# disabled entries (Enabled: no) and comments are skipped. Fails when no source carries SUITE.

debian_mirror() {
  local suite=$1 dir=${APT_SOURCES_DIR:-/etc/apt} f uri
  local files=()
  [ -f "$dir/sources.list" ] && files+=("$dir/sources.list")
  # apt reads the parts directory in name order, whatever the form.
  for f in "$dir"/sources.list.d/*; do
    case "$f" in *.list | *.sources) [ -f "$f" ] && files+=("$f") ;; esac
  done
  for f in "${files[@]}"; do
    case "$f" in
      *.sources) uri=$(debian_mirror_deb822 "$suite" < "$f") ;;
      *)         uri=$(debian_mirror_oneline "$suite" < "$f") ;;
    esac
    if [ -n "$uri" ]; then
      printf '%s\n' "${uri%/}"
      return 0
    fi
  done
  echo "no \"deb\" source for suite $suite in $dir/sources.list or $dir/sources.list.d" >&2
  return 1
}

# "deb [options] URI SUITE COMPONENT..." lines.
debian_mirror_oneline() {
  awk -v suite="$1" '
    { sub(/#.*/, "") }
    $1 != "deb" { next }
    {
      line = $0
      sub(/^[ \t]*deb[ \t]+/, "", line)
      if (line ~ /^\[/) { sub(/^\[[^]]*\][ \t]*/, "", line) }
      n = split(line, f, /[ \t]+/)
      if (n >= 2 && f[2] == suite) { print f[1]; exit }
    }'
}

# Paragraphs of "Field: value" lines, separated by blank lines; a field may continue on indented
# lines.
debian_mirror_deb822() {
  awk -v suite="$1" '
    function flush(   i, n, t, s, u, typ, ok) {
      if (types == "" && uris == "") return
      n = split(types, t, /[ \t]+/); typ = 0
      for (i = 1; i <= n; i++) if (t[i] == "deb") typ = 1
      n = split(suites, s, /[ \t]+/); ok = 0
      for (i = 1; i <= n; i++) if (s[i] == suite) ok = 1
      if (typ && ok && tolower(enabled) != "no") {
        split(uris, u, /[ \t]+/)
        for (i = 1; i in u; i++) if (u[i] != "") { print u[i]; found = 1; exit }
      }
      types = uris = suites = enabled = ""
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); field = ""; next }
    /^[ \t]/ { v = $0; if (field == "uris") uris = uris " " v; else if (field == "suites") suites = suites " " v;
               else if (field == "types") types = types " " v; next }
    {
      field = tolower($0); sub(/:.*/, "", field)
      v = $0; sub(/^[^:]*:[ \t]*/, "", v)
      if (field == "types") types = v
      else if (field == "uris") uris = v
      else if (field == "suites") suites = v
      else if (field == "enabled") enabled = v
    }
    END { if (!found) flush() }'
}
