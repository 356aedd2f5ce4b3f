# Reshapes a tool's --help text for help2man (cmake/packaging.cmake runs
# "TOOL --help | awk -f help_for_man.awk"): the wrapped lines of the usage
# line and of each option's text are joined into one line each, so that
# help2man puts the whole usage into SYNOPSIS and each option's whole text
# under it (it takes a continuation line of another indentation for a new
# paragraph, and a wrapped usage line for the description).
function flush() {
  if (held != "") print held
  held = ""
}
function joined(text, line) {
  sub(/^[ \t]+/, "", line)
  return text " " line
}
{
  if (held != "" && $0 ~ /^[ \t]+[^ \t-]/ && $0 !~ /^[ \t]+or:/ && $0 !~ /^[ \t]+[0-9]+  /) {
    held = joined(held, $0)
    next
  }
  flush()
  if ($0 ~ /^Usage:/ || $0 ~ /^  +-/) held = $0
  else print
  # An option whose text follows its argument after one space only: two
  # spaces, which is what tells help2man where the text starts.
  if (match(held, /^ +--?[a-z][-a-z]*( [A-Z]+)? [a-z(]/))
    held = substr(held, 1, RSTART + RLENGTH - 2) " " substr(held, RSTART + RLENGTH - 1)
}
END { flush() }
