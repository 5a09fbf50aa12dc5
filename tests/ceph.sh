# Sourced by the object store tests: Debian's Ceph gateway serving S3 on
# 127.0.0.1, on a one-node cluster of its own (one monitor, one OSD keeping
# its objects in memory) under a work directory, started and stopped by
# process id, without systemd.
#
#   start_ceph WORK   sets s3_endpoint (http://127.0.0.1:PORT), s3_port and
#                     AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY of a user
#                     made for the run (exported), AWS_REGION=us-east-1
#   stop_ceph WORK
#   s3_user WORK UID  makes another user; prints "ACCESS SECRET"
#
# The cluster runs without cephx: the gateway then needs `ms mon client mode
# = crc` to reach the monitor, and a short `paxos propose interval` spares a
# second for each pool the gateway makes on its first start.

ceph_port() {
  local p
  for _ in $(seq 20); do
    p=$(shuf -i 20000-60000 -n 1)
    if ! (echo >"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

write_ceph_conf() {
  local work=$1 mon=$2 rgw=$3
  cat >"$work/ceph.conf" <<CONF
[global]
fsid = $(cat /proc/sys/kernel/random/uuid)
mon host = v2:127.0.0.1:$mon
auth cluster required = none
auth service required = none
auth client required = none
ms mon client mode = crc
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
mon allow pool size one = true
mon warn on pool no redundancy = false
mon data avail warn = 1
paxos propose interval = 0.01
osd objectstore = memstore
memstore device bytes = ${CEPH_MEMSTORE_BYTES:-2147483648}
osd crush chooseleaf type = 0
osd fast shutdown = false
run dir = $work/run
admin socket = $work/run/\$name.asok
log file = $work/log/\$name.log
pid file = $work/run/\$name.pid
[mon.a]
mon data = $work/mon
[osd.0]
osd data = $work/osd0
[client.rgw]
rgw frontends = beast endpoint=127.0.0.1:$rgw
rgw data = $work/rgw
rgw dns name = 127.0.0.1
CONF
}

start_ceph() {
  local work=$1 mon rgw
  mkdir -p "$work/run" "$work/log" "$work/mon" "$work/osd0" "$work/rgw"
  mon=$(ceph_port) && rgw=$(ceph_port) || { echo "no free port for Ceph"; return 1; }
  write_ceph_conf "$work" "$mon" "$rgw"
  local c=(-c "$work/ceph.conf")
  local fsid
  fsid=$(sed -n 's/^fsid = //p' "$work/ceph.conf")
  monmaptool --create --addv a "[v2:127.0.0.1:$mon]" --fsid "$fsid" "$work/monmap" >/dev/null &&
    ceph-mon "${c[@]}" --mkfs -i a --monmap "$work/monmap" >"$work/log/mkfs.log" 2>&1 &&
    ceph-mon "${c[@]}" -i a &&
    ceph "${c[@]}" osd create >/dev/null &&
    ceph-osd "${c[@]}" -i 0 --mkfs >>"$work/log/mkfs.log" 2>&1 &&
    ceph-osd "${c[@]}" -i 0 >>"$work/log/mkfs.log" 2>&1 &&
    radosgw "${c[@]}" -n client.rgw || {
    echo "Ceph did not start: $(tail -n 5 "$work/log/mkfs.log")"
    return 1
  }
  s3_port=$rgw
  s3_endpoint=http://127.0.0.1:$rgw
  local i
  for i in $(seq 300); do
    curl -s -o /dev/null "$s3_endpoint/" && break
    sleep 0.1
  done
  [ "$i" -lt 300 ] || { echo "the Ceph gateway did not answer: $(tail -n 5 "$work"/log/*rgw*.log)"; return 1; }
  local keys
  keys=$(s3_user "$work" quorvane-test) || return 1
  export AWS_ACCESS_KEY_ID=${keys% *} AWS_SECRET_ACCESS_KEY=${keys#* } AWS_REGION=us-east-1
  unset AWS_SESSION_TOKEN AWS_PROFILE AWS_DEFAULT_REGION AWS_ENDPOINT_URL
}

s3_user() {
  local work=$1 uid=$2 access secret
  access=$(tr -dc A-Z0-9 </dev/urandom | head -c 20)
  secret=$(tr -dc A-Za-z0-9 </dev/urandom | head -c 40)
  radosgw-admin -c "$work/ceph.conf" -n client.rgw user create --uid="$uid" \
    --display-name="$uid" --access-key="$access" --secret="$secret" >/dev/null 2>&1 ||
    { echo "radosgw-admin could not make user $uid"; return 1; }
  echo "$access $secret"
}

stop_ceph() {
  local work=$1 f pids=()
  for f in "$work"/run/*.pid; do
    [ -f "$f" ] && pids+=("$(cat "$f")")
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "${pids[@]}" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "${pids[@]}" 2>/dev/null || true
}
