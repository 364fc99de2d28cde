# What bench/scale/ssh and bench/scale/slurm share: the program under test, the sixteen inputs,
# and the checks on a folder of outputs. Sourced, not run; the caller sets `work` (its
# temporary folder) and `source_dir` (this tree) before calling these.

InputCount=16
InputSeconds=10

# require_root NAME WHY
require_root() {
  if ((EUID != 0)); then
    echo "$1: run as root: $2" >&2
    exit 2
  fi
}

# Debian's packages of daemons (openssh-server, munge, slurm-wlm) start their system services
# when they are installed, and enable them at boot; these scripts run daemons of their own and
# leave the system's services as they were. So the packages missing are installed under a
# policy-rc.d that refuses every start (made for the install when there is none; one that is
# there already must refuse too), and the services the install enabled are disabled again. The
# caller's clean-up calls end_install, so that an install cut short leaves neither.
made_policy=false
installing=false
services_before=

# The services that a link in /etc/systemd/system or /etc/rc?.d starts, one a line.
boot_services() {
  find /etc/systemd/system /etc/rc?.d -type l -name '*.service' -o -type l -name 'S[0-9][0-9]*' \
    2>/dev/null | sed 's|.*/||; s|\.service$||; s|^S[0-9][0-9]||' | sort -u
}

# install_without_services NAME PACKAGE...
install_without_services() {
  local name=$1 package missing=() verdict=0
  shift
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  if [[ -e /usr/sbin/policy-rc.d ]]; then
    /usr/sbin/policy-rc.d "${missing[0]}" start >/dev/null 2>&1 || verdict=$?
    if ((verdict != 101)); then
      echo "$name: /usr/sbin/policy-rc.d lets services start; install ${missing[*]} first" >&2
      exit 2
    fi
  else
    made_policy=true
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d
  fi
  services_before=$(boot_services)
  installing=true
  "$source_dir/scripts/deps" "${missing[@]}" >&2
  end_install "$name"
}

# end_install NAME: removes the policy-rc.d an install made, and disables what it enabled.
end_install() {
  if $made_policy; then
    rm -f /usr/sbin/policy-rc.d
    made_policy=false
  fi
  $installing || return 0
  installing=false
  local service
  for service in $(comm -13 <(echo "$services_before") <(boot_services)); do
    if command -v systemctl >/dev/null; then
      systemctl disable "$service.service" >&2 || true
    else
      update-rc.d "$service" disable >&2 || true
    fi
    echo "$1: disabled $service, which the install enabled" >&2
  done
}

# kelvara-cli as the caller names it, or this tree's, built when it is missing or out of date.
find_program() {
  if [[ -n "${KELVARA_CLI:-}" ]]; then
    cli=$(readlink -f "$KELVARA_CLI")
  else
    if [[ ! -f "$source_dir/build/CMakeCache.txt" ]]; then
      cmake -S "$source_dir" -B "$source_dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
    fi
    cmake --build "$source_dir/build" --parallel 2 --target kelvara-cli vostrel >&2
    cli=$source_dir/build/kelvara-cli
  fi
  [[ -x "$cli" && -x "$(dirname "$cli")/vostrel.dll" ]] ||
    { echo "no kelvara-cli with vostrel.dll beside it at $cli" >&2; exit 2; }
}

# Sixteen ten-second FLV files, each with its own tone, listed one a line in $work/inputs.txt.
make_inputs() {
  mkdir -p "$work/in"
  : >"$work/inputs.txt"
  local index
  for ((index = 1; index <= InputCount; index++)); do
    local name
    name=$(printf 'clip%02d.flv' "$index")
    ffmpeg -v error -f lavfi -i "testsrc2=size=640x360:rate=25:duration=$InputSeconds" \
      -f lavfi -i "sine=frequency=$((200 + 20 * index)):sample_rate=44100:duration=$InputSeconds" \
      -c:v flv -b:v 1M -c:a libmp3lame -shortest "$work/in/$name"
    echo "$work/in/$name" >>"$work/inputs.txt"
  done
}

# The inputs that kelvara-cli's JSON lines in the files named report converted (not found there
# already), one a line, as often as each was.
converted_inputs() {
  cat "$@" | grep '"state":"done"' | grep -v '"skipped":true' |
    sed 's/^{"input":"\([^"]*\)".*/\1/' | sort
}
skipped_inputs() {
  cat "$@" | grep '"state":"done"' | grep '"skipped":true' |
    sed 's/^{"input":"\([^"]*\)".*/\1/' | sort
}

# Fails unless FOLDER holds exactly one complete output per input and nothing else: no
# "(1)" copy, no reservation marker, no partial file of an encoder.
check_outputs() {
  local folder=$1 expected actual
  expected=$(sed 's|.*/||; s|\.flv$|.mp4|' "$work/inputs.txt" | sort)
  actual=$(ls -A "$folder" | sort)
  if [[ "$actual" != "$expected" ]]; then
    echo "$folder does not hold one output per input:" >&2
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    return 1
  fi
  local output duration
  for output in "$folder"/*.mp4; do
    duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$output")
    if ! awk -v d="$duration" -v s="$InputSeconds" 'BEGIN { exit !(d > s - 0.5 && d < s + 0.5) }'; then
      echo "$output lasts ${duration:-nothing} s, not $InputSeconds s" >&2
      return 1
    fi
  done
}

# Fails unless each input appears exactly once in the list on standard input.
check_once_each() {
  local what=$1 expected actual
  expected=$(sort "$work/inputs.txt")
  actual=$(cat)
  if [[ "$actual" != "$expected" ]]; then
    echo "$what: not every input was converted exactly once:" >&2
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    return 1
  fi
}

seconds_since() {
  awk -v start="$1" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f", now - start }'
}

# The median of the numbers given.
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
