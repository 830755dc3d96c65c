# Turns the machine's Debian entries of apt's source lists into deb-src
# stanzas (deb822) with the same addresses, suites, components and keys.
# Variables: codename (the release, e.g. from /etc/os-release); oneline=1
# for one-line ("deb [options] uri suite components") files.
function flush(   n, s, i, keep) {
  if (!disabled && types ~ /(^|[ \t])deb([ \t]|$)/ && uris != "" && suites != "") {
    n = split(suites, s, /[ \t]+/); keep = ""
    for (i = 1; i <= n; i++)
      if (s[i] == codename || index(s[i], codename "-") == 1) keep = keep (keep == "" ? "" : " ") s[i]
    if (keep != "") {
      printf "\nTypes: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uris, keep, comps
      if (signed != "") printf "Signed-By: %s\n", signed
    }
  }
  types = uris = suites = comps = signed = last = ""; disabled = 0
}
oneline {
  sub(/#.*/, ""); if ($1 != "deb") next
  opts = ""; i = 2
  if ($2 ~ /^\[/) { while (i < NF && $i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
  types = "deb"; uris = $i; suites = $(i + 1); comps = ""
  for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
  if (match(opts, /signed-by=[^] ]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
  flush(); next
}
/^#/ { next }
/^[ \t]*$/ { flush(); next }
/^[ \t]/ { if (last == "signed-by") signed = signed "\n" $0; next }  # continuation line
{
  key = $0; sub(/:.*/, "", key); key = tolower(key)
  val = $0; sub(/^[^:]*:[ \t]*/, "", val)
  last = key
  if (key == "types") types = val
  else if (key == "uris") uris = val
  else if (key == "suites") suites = val
  else if (key == "components") comps = val
  else if (key == "signed-by") signed = val
  else if (key == "enabled" && tolower(val) == "no") disabled = 1
}
END { flush() }
