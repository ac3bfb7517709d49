# Shared by scripts/run and the tests' helpers: lay out a simulation root.
# usage: qv_make_root ROOT
# Creates the board files and the directories the programs expect. Existing
# store files are kept, so a second run starts on the provisioned store.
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
}

# A boot clears what lives in RAM: /tmp and /var/run (run-time keys included).
qv_boot_clear() {
  local root=$1
  rm -rf "${root:?}/tmp" "${root:?}/var/run"
  mkdir -p "$root/tmp" "$root/var/run"
}
