# Shared by scripts/run and the tests' helpers: lay out a simulation root.
# usage: qv_make_root ROOT
# Creates the board files, the directories the programs expect and the
# factory level of the store. Existing store files are kept, so a second run
# starts on the provisioned store.
qv_make_root() {
  local root=$1
  mkdir -p "$root"/proc/qvboard/dev_info "$root"/tmp "$root"/var/run "$root"/var/log \
           "$root"/etc "$root"/usr/tr069 "$root"/sbin "$root"/dev
  local info="$root/proc/qvboard/dev_info"
  [ -f "$info/dev_mac" ]   || echo "00:1a:2b:3c:4d:5e" > "$info/dev_mac"
  [ -f "$info/dev_alias" ] || echo "VLQ7316" > "$info/dev_alias"
  [ -f "$info/dev_rev" ]   || echo "1.0" > "$info/dev_rev"
  [ -f "$info/dev_pn" ]    || echo "VLQ7316-16" > "$info/dev_pn"
  [ -f "$info/dev_base" ]  || echo "VLQ7316" > "$info/dev_base"
  [ -f "$info/vendor" ]    || echo "Quorvantel" > "$info/vendor"
  # One LED file per port, led0 (phone 1) to led15.
  for i in $(seq 0 15); do [ -f "$root/proc/qvboard/led$i" ] || echo 0 > "$root/proc/qvboard/led$i"; done
  # The programs' resolver reads only this file; 127.0.0.1:53 answers nothing
  # unless a test starts a DNS server, so no query ever leaves the machine.
  [ -f "$root/etc/resolv.conf" ] || echo "nameserver 127.0.0.1" > "$root/etc/resolv.conf"
  # The CA bundle that SIP over TLS trusts unless key sip_tls_ca_file names
  # another file: the host's (package ca-certificates), as a device ships one.
  local bundle=/etc/ssl/certs/ca-certificates.crt
  if [ ! -s "$root$bundle" ] && [ -s "$bundle" ]; then
    mkdir -p "$root/etc/ssl/certs"
    cp "$bundle" "$root$bundle"
  fi
  qv_make_chip_files "$root"
  qv_make_transfer_standins "$root"
  qv_make_factory_level "$root"
}

# The management agent's outside programs for file transfers: the
# configuration converters and the provisioning daemon, the test stand-ins
# of qv_cpe/tests/standins (the daemon records that it ran and flashes
# nothing; it answers only as a test scripts it).
# usage: qv_make_transfer_standins ROOT
qv_make_transfer_standins() {
  local root=$1
  local src
  src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/qv_cpe/tests/standins"
  mkdir -p "$root/usr/bin" "$root/sbin"
  install -m 755 "$src/prov_config_dec" "$root/usr/bin/prov_config_dec"
  install -m 755 "$src/xml_config" "$root/usr/bin/xml_config"
  install -m 755 "$src/provision" "$root/sbin/provision"
}

# What the voice chip's start-up reads besides the chip: one line coefficient
# file per country (its first line names the file, so the simulated chip can
# show which one a line received) and the ARP probe program, a stand-in.
# usage: qv_make_chip_files ROOT
qv_make_chip_files() {
  local root=$1 name
  local dir="$root/opt/lantiq/downloads"
  mkdir -p "$dir" "$root/usr/bin" "$root/var/log"
  for name in USA AUSTRA BLGIUM FINLND FRANCE GERMNY GREECE ITALY JAPAN NORWAY SPAN SWEDEN UK NZLAND CHINA; do
    [ -f "$dir/${name}10.BIN" ] || printf '%s\nsimulated line coefficients\n' "${name}10.BIN" > "$dir/${name}10.BIN"
  done
  qv_make_arping_standin "$root/usr/bin/arping"
}

# The ARP probe stand-in ("arping -f -c 1 A.B.C.D"). It records each probe in
# <root>/var/log/arping.log. Only inside a test's network namespace (one
# registered under /run/netns as qvtest*) does it probe for real: one
# datagram to the address's discard port makes the kernel ask for it, and it
# waits up to a second for the neighbour entry. Elsewhere it sends nothing.
# It exits 0 once the probe is made, answered or not (the caller reads the
# ARP table afterwards), and 2 on a usage mistake.
qv_make_arping_standin() {
  local path=$1
  cat > "$path.new" <<'STANDIN'
#!/usr/bin/env bash
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: arping -f -c 1 A.B.C.D" >&2; exit 2; }
addr=${!#}
if ! [[ $addr =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]]; then
  echo "arping: bad address" >&2
  exit 2
fi
mkdir -p "$root/var/log"
echo "$(date +%s) arping $*" >> "$root/var/log/arping.log"
in_test_netns() {
  local own ns
  own=$(stat -L -c '%d:%i' /proc/thread-self/ns/net 2>/dev/null) || return 1
  for ns in /run/netns/qvtest*; do
    [ -e "$ns" ] && [ "$(stat -L -c '%d:%i' "$ns")" = "$own" ] && return 0
  done
  return 1
}
if in_test_netns; then
  (printf x > "/dev/udp/$addr/9") 2>/dev/null || true
  for _ in $(seq 20); do
    /usr/sbin/ip neigh show "$addr" | grep -q lladdr && break
    sleep 0.05
  done
fi
exit 0
STANDIN
  chmod 755 "$path.new"
  mv "$path.new" "$path"
}

# Escapes a value for the store's text form: "\" as "\\", line feed "\n",
# carriage return "\r".
qv_store_escape() {
  local v=${1//\\/\\\\}
  v=${v//$'\n'/\\n}
  v=${v//$'\r'/\\r}
  printf '%s' "$v"
}

# The factory level of the store (read by the programs through the store's
# second level, never written by them), as a device leaves the factory: its
# own TLS key material and scrambling key, made here for this root, and the
# configuration lock marker clear. Made once; a root keeps its factory level.
#   279  PEM RSA private key, encrypted under the pass phrase of 281
#   281  the key's pass phrase (8 characters)
#   280  PEM certificate of the key (self-signed for this device)
#   sip_scramble_key  the packet scrambler's two key bytes, 4 hex digits
#   9999 configuration lock marker: "0", not locked
qv_make_factory_level() {
  local root=$1
  local file="$root/etc/nvram/factory.defaults"
  [ -f "$file" ] && return 0
  mkdir -p "$root/etc/nvram"
  local pass key cert scramble model mac
  pass=$(openssl rand -hex 4)
  # Only the encrypted key ever reaches a pipe or a file; the pass phrase
  # goes to openssl through its environment, never its argument list.
  key=$(QV_FACTORY_PASS=$pass openssl genrsa -traditional -aes256 -passout env:QV_FACTORY_PASS 2048 2>/dev/null)
  model=$(cat "$root/proc/qvboard/dev_info/dev_alias")
  mac=$(tr -d ':\n' < "$root/proc/qvboard/dev_info/dev_mac")
  cert=$(printf '%s\n' "$key" | QV_FACTORY_PASS=$pass openssl req -new -x509 -key /dev/stdin \
           -passin env:QV_FACTORY_PASS -sha256 -days 3650 -subj "/O=Quorvantel/CN=$model-$mac" 2>/dev/null)
  scramble=$(openssl rand -hex 2)
  case $key in *"BEGIN RSA PRIVATE KEY"*) ;; *) echo "qv_make_root: openssl made no private key" >&2; return 1 ;; esac
  case $cert in *"BEGIN CERTIFICATE"*) ;; *) echo "qv_make_root: openssl made no certificate" >&2; return 1 ;; esac
  (
    umask 077
    {
      printf '279=%s\n' "$(qv_store_escape "$key"$'\n')"
      printf '281=%s\n' "$pass"
      printf '280=%s\n' "$(qv_store_escape "$cert"$'\n')"
      printf 'sip_scramble_key=%s\n' "$scramble"
      printf '9999=0\n'
    } > "$file.new"
    mv "$file.new" "$file"
  )
}

# A boot clears what lives in RAM: /tmp and /var/run (run-time keys included).
qv_boot_clear() {
  local root=$1
  rm -rf "${root:?}/tmp" "${root:?}/var/run"
  mkdir -p "$root/tmp" "$root/var/run"
}
