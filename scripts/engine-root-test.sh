#!/usr/bin/env bash
# Tests of the package source that engine-root.sh picks from apt's configuration (--print-mirror),
# on sample configurations, and of its check of the Engine source archive (--check-source); needs
# neither root nor the network.
set -euo pipefail

SCRIPT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/engine-root.sh
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0

# case_of DESCRIPTION WANT FILE=CONTENT...: an apt folder holding each FILE (relative to it) with
# its CONTENT; the picked source (or the error line, after "error: ") must be WANT.
case_of() {
  local what=$1 want=$2 dir got
  shift 2
  dir=$(mktemp -d "$WORK/apt.XXXXXX")
  mkdir "$dir/sources.list.d"
  local spec
  for spec in "$@"; do
    printf '%s' "${spec#*=}" >"$dir/${spec%%=*}"
  done
  got=$(env -u CORVANE_DEBIAN_MIRROR bash "$SCRIPT" --print-mirror "$dir" 2>&1) || got="error: ${got#*error: }"
  got=${got//$dir/APT}
  if [[ $got == "$want" ]]; then
    echo "ok - $what"
  else
    printf 'not ok - %s\n#   want: %s\n#   got:  %s\n' "$what" "$want" "$got"
    failures=$((failures + 1))
  fi
}

readonly SECURITY='Types: deb
URIs: http://mirror.example/archive-security
Suites: bookworm-security
Components: main
'
readonly VENDOR='Types: deb
URIs: https://vendor.example/node
Suites: nodistro
Components: main
'

case_of "the host's kind: commented deb822 stanzas, the release first" \
  http://mirror.example/archive \
  'sources.list.d/debian.sources=Types: deb
# a snapshot of the same archive
URIs: http://mirror.example/archive
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

'"$SECURITY"
case_of "a security source before the release is passed over" \
  http://mirror.example/archive \
  "sources.list.d/debian.sources=$SECURITY
Types: deb
URIs: http://mirror.example/archive
Suites: bookworm
Components: main"
case_of "sources of other vendors are passed over, one-line and deb822" \
  https://mirror.example/archive \
  "sources.list.d/a-vendor.sources=$VENDOR" \
  'sources.list.d/b-cloud.list=deb https://vendor.example/apt cloud-sdk-bookworm main
' \
  'sources.list.d/c-debian.list=deb https://mirror.example/archive bookworm main
'
case_of "one-line: deb-src, options and the old security suite are passed over" \
  http://mirror.example/archive \
  'sources.list=# the archive
deb-src http://src.example/archive bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://security.example/archive-security bookworm/updates main
deb [ arch=amd64 ] http://mirror.example/archive bookworm main
'
case_of "sources.list comes before sources.list.d" \
  http://first.example/archive \
  'sources.list=deb http://first.example/archive bookworm main
' \
  'sources.list.d/a.list=deb http://second.example/archive bookworm main
'
case_of "sources.list.d in name order, whatever the kind of file" \
  http://a.example/archive \
  'sources.list.d/b.list=deb http://b.example/archive bookworm main
' \
  'sources.list.d/a.sources=Types: deb
URIs: http://a.example/archive
Suites: bookworm
'
case_of "files of other names in sources.list.d are not read" \
  http://mirror.example/archive \
  'sources.list.d/a.list.disabled=deb http://disabled.example/archive bookworm main
' \
  'sources.list.d/a.list.save=deb http://saved.example/archive bookworm main
' \
  'sources.list.d/z.list=deb http://mirror.example/archive bookworm main
'
case_of "a disabled stanza and a deb-src stanza are passed over" \
  http://mirror.example/archive \
  'sources.list.d/debian.sources=Types: deb
URIs: http://off.example/archive
Suites: bookworm
Enabled: no

Types: deb-src
URIs: http://src.example/archive
Suites: bookworm

types: deb deb-src
uris: http://mirror.example/archive
suites: bookworm'
case_of "a folded value, and the first URI that is http(s)" \
  https://mirror.example/archive \
  'sources.list.d/debian.sources=Types: deb
URIs: cdrom:/media/cdrom/
 mirror+file:/etc/apt/mirrors.txt
 https://mirror.example/archive
Suites:
 trixie
Components: main
'
case_of "another Debian release counts; another distribution's does not" \
  http://mirror.example/archive \
  'sources.list=deb http://other.example/other-distro jammy main
deb http://mirror.example/archive sid main
'
case_of "no Debian source at all" \
  "error: no http(s) source of a Debian release in APT/sources.list or APT/sources.list.d; set CORVANE_DEBIAN_MIRROR" \
  "sources.list.d/vendor.sources=$VENDOR" \
  "sources.list.d/security.sources=$SECURITY"
case_of "no apt configuration" \
  "error: no http(s) source of a Debian release in APT/sources.list or APT/sources.list.d; set CORVANE_DEBIAN_MIRROR"

got=$(CORVANE_DEBIAN_MIRROR=http://setting.example/archive bash "$SCRIPT" --print-mirror "$WORK/none")
if [[ $got == http://setting.example/archive ]]; then
  echo "ok - the setting wins"
else
  echo "not ok - the setting wins: got $got"
  failures=$((failures + 1))
fi

# source_case DESCRIPTION WANT CONTENT: an archive of that content in a folder of Engine sources;
# --check-source must print WANT (its path, or the error line after "error: ").
source_case() {
  local what=$1 want=$2 dir got
  dir=$(mktemp -d "$WORK/src.XXXXXX")
  [[ -z $3 ]] || printf '%s' "$3" >"$dir/moby-29.7.2.tar.xz"
  got=$(CORVANE_ENGINE_SOURCES=$dir bash "$SCRIPT" --check-source 2>&1) || got="error: ${got#*error: }"
  got=${got//$dir/SRC}
  if [[ $got == "$want" ]]; then
    echo "ok - $what"
  else
    printf 'not ok - %s\n#   want: %s\n#   got:  %s\n' "$what" "$want" "$got"
    failures=$((failures + 1))
  fi
}

source_case "an Engine source archive of another checksum is refused" \
  "error: the Engine source SRC/moby-29.7.2.tar.xz has sha256 2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae, expected 05e1d55de5452ce57fcf5e131a9d301d1453d3fa8930a37634365bbdf639c08a" \
  foo
source_case "a missing Engine source archive is named" \
  "error: the Engine source SRC/moby-29.7.2.tar.xz is missing (set CORVANE_ENGINE_SOURCES)" ""

((failures == 0)) || {
  echo "$failures failed"
  exit 1
}
