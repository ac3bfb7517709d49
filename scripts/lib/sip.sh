# The run's SIP server (sourced by scripts/run and by tests): kamailio from
# scripts/peers/kamailio under the root's .host/kamailio, with users
# 1000-1016 and one password kept per root (made at random the first time,
# in .host/kamailio.password: no password is built in), and the phones
# provisioned against it: port p registers as user 1001+p (user id 4060+p,
# authentication id 4090+p, password 4120+p, each written only when
# absent); user 1000 is left for a softphone of a person or a test. Key 47
# gets the server's address at every start (its port changes), unless a
# person has set another server: the value written last is kept in
# .host/kamailio.server, and a key 47 that differs from it is left alone.
#
# The gateway's own address: kamailio and every local client live on
# 127.0.0.1, and a far end at the gateway's own WAN address is taken for
# another port of the gateway (its media stay inside the chip). So the
# phones get an address of their own on loopback, key wan_address
# (QV_SIM_WAN_ADDRESS, written when absent; any address of 127.0.0.0/8 is
# local without setting anything up): their SIP ports and coders are there.
#
#   qv_start_registrar ROOT NVRAM_TOOL    prints the kamailio log path
#   qv_stop_registrar ROOT

QV_SIM_WAN_ADDRESS=127.0.10.1

qv_registrar_dir() { echo "$1/.host/kamailio"; }

qv_start_registrar() {
  local root=$1 nvram=$2 dir users=() p port password current last
  local top
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  dir=$(qv_registrar_dir "$root")
  mkdir -p "$root/.host"
  if [ ! -s "$root/.host/kamailio.password" ]; then
    (umask 077 && openssl rand -hex 12 > "$root/.host/kamailio.password")
  fi
  password=$(cat "$root/.host/kamailio.password")
  for p in $(seq 0 16); do users+=(--user "$((1000 + p))"); done
  bash "$top/scripts/peers/kamailio" stop "$dir" >/dev/null 2>&1 || true
  port=$(bash "$top/scripts/peers/kamailio" start "$dir" "${users[@]}" --password "$password") || return 1

  # One look at the store, then only the writes that are needed.
  local shown key value
  shown=$(QV_ROOT=$root "$nvram" show 2>/dev/null || true)
  has_key() { printf '%s\n' "$shown" | grep -q "^$1="; }
  current=$(printf '%s\n' "$shown" | sed -n 's/^47=//p' | head -1)
  last=$(cat "$root/.host/kamailio.server" 2>/dev/null || true)
  if [ -z "$current" ] || [ "$current" = "$last" ]; then
    QV_ROOT=$root "$nvram" set 47 "127.0.0.1:$port" >/dev/null
    echo "127.0.0.1:$port" > "$root/.host/kamailio.server"
  fi
  for p in $(seq 0 15); do
    for key in $((4060 + p)) $((4090 + p)) $((4120 + p)); do
      has_key "$key" && continue
      if [ "$key" -ge 4120 ]; then value=$password; else value=$((1001 + p)); fi
      QV_ROOT=$root "$nvram" set "$key" "$value" >/dev/null
    done
  done
  has_key wan_address || QV_ROOT=$root "$nvram" set wan_address "$QV_SIM_WAN_ADDRESS" >/dev/null
  QV_ROOT=$root "$nvram" commit >/dev/null
  echo "$dir/kamailio.log"
}

qv_stop_registrar() {
  local top
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  bash "$top/scripts/peers/kamailio" stop "$(qv_registrar_dir "$1")" >/dev/null 2>&1 || true
}
