#!/usr/bin/env bash
# The parser is the truth about tarvex-flash's options: every option a command's --help lists is in
# the man page, and the command line page's table gives each command exactly the options its parser takes.
# Usage: options_documented_test.sh TARVEX_FLASH MAN_PAGE OPTIONS_PAGE
set -euo pipefail
flash=$1 man=$2 doc=$3
name=$(basename "$doc")
fail() { echo "FAIL: $*" >&2; exit 1; }

# The roff source with its escaped hyphens made plain.
page=$(sed 's/\\-/-/g' "$man")
grep -q '^\.TH .*@' <<<"$page" && fail "the man page's version was not filled in"
has_option() { grep -Eq -- "(^|[^a-z-])$1([^a-z-]|\$)" <<<"$page"; }

commands=$("$flash" --help | sed -n 's/^  tarvex-flash \([a-z]\+\).*/\1/p')
[ -n "$commands" ] || fail "no commands in tarvex-flash --help"
"$flash" --help | grep -q -- '--version' || fail "--help does not name --version"
has_option --version || fail "the man page lacks --version"

# Taken by every command, so the page says it once beside the table.
every='--help --json --log --quiet'
for cmd in $commands; do
  opts=$("$flash" "$cmd" --help | sed -n 's/^  \(-h, \)\?\(--[a-z-]\+\).*/\2/p' | LC_ALL=C sort -u)
  [ -n "$opts" ] || fail "$cmd --help lists no options"
  for o in $opts; do has_option "$o" || fail "the man page lacks $o (of $cmd)"; done
  grep -Eq "^\.(B|BI|TP).*\b$cmd\b" <<<"$page" || fail "the man page does not describe $cmd"

  row=$(grep -E "^\| \`$cmd[\` ]" "$doc") || fail "$name has no row for $cmd"
  documented=$(grep -o -- '--[a-z][a-z-]*' <<<"$row" | LC_ALL=C sort -u || true)
  expected=$(comm -23 <(echo "$opts") <(tr ' ' '\n' <<<"$every" | LC_ALL=C sort))
  [ "$documented" = "$expected" ] || fail "$name's row for $cmd differs from its parser:
$(diff <(echo "$expected") <(echo "$documented") || true)"
done
for o in $every; do grep -q -- "\`$o" "$doc" || fail "$name does not say every command takes $o"; done
