# Sourced by the object store tests: Debian's Ceph gateway serving S3 on
# 127.0.0.1, on a one-node cluster of its own (one monitor, one OSD keeping
# its objects in memory) under a work directory, started and stopped by
# process id, without systemd.
#
#   start_ceph WORK [CA_DIR]  sets s3_endpoint (http://127.0.0.1:PORT, or
#                     https:// with the certificate tests/make_test_ca.sh made
#                     in CA_DIR) and exports AWS_ACCESS_KEY_ID /
#                     AWS_SECRET_ACCESS_KEY of a user made for the run,
#                     AWS_REGION=us-east-1 and AWS_ENDPOINT_URL
#   stop_ceph WORK
#   s3_user WORK UID  makes another user; prints "ACCESS SECRET"
#   s3 METHOD PATH [CURL_ARGS...]  a request signed as the run's user;
#                     prints the answer, then its status on a line of its own
#   make_bucket NAME [policy]  makes a bucket; "policy" lets anyone get its
#                     objects, "policy+list" list it too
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
  local work=$1 mon=$2 rgw=$3 ca=${4:-} frontend
  frontend="beast endpoint=127.0.0.1:$rgw"
  [ -z "$ca" ] || frontend="beast ssl_endpoint=127.0.0.1:$rgw ssl_certificate=$ca/server.pem ssl_private_key=$ca/server.key"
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
run dir = $work/run
admin socket = $work/run/\$name.asok
log file = $work/log/\$name.log
pid file = $work/run/\$name.pid
[mon.a]
mon data = $work/mon
[osd.0]
osd data = $work/osd0
[client.rgw]
rgw frontends = $frontend
rgw data = $work/rgw
CONF
}

# Ports are drawn at random and may be taken between the draw and the bind
# (another test's cluster): a start that fails tries anew with others.
start_ceph() {
  local work=$1 ca=${2:-} attempt
  for attempt in 1 2 3 4 5; do
    start_ceph_once "$work" "$ca" && return 0
    stop_ceph "$work"
    [ "$attempt" -lt 5 ] && rm -rf "$work"
  done
  return 1
}

start_ceph_once() {
  local work=$1 ca=${2:-} mon rgw
  mkdir -p "$work/run" "$work/log" "$work/mon" "$work/osd0" "$work/rgw"
  mon=$(ceph_port) && rgw=$(ceph_port) || { echo "no free port for Ceph"; return 1; }
  write_ceph_conf "$work" "$mon" "$rgw" "$ca"
  local c=(-c "$work/ceph.conf")
  local fsid
  fsid=$(sed -n 's/^fsid = //p' "$work/ceph.conf")
  monmaptool --create --addv a "[v2:127.0.0.1:$mon]" --fsid "$fsid" "$work/monmap" >/dev/null &&
    ceph-mon "${c[@]}" --mkfs -i a --monmap "$work/monmap" >"$work/log/mkfs.log" 2>&1 &&
    ceph-mon "${c[@]}" -i a &&
    ceph "${c[@]}" --connect-timeout 20 osd create >/dev/null &&
    ceph-osd "${c[@]}" -i 0 --mkfs >>"$work/log/mkfs.log" 2>&1 &&
    ceph-osd "${c[@]}" -i 0 >>"$work/log/mkfs.log" 2>&1 &&
    radosgw "${c[@]}" -n client.rgw || {
    echo "Ceph did not start: $(tail -n 5 "$work/log/mkfs.log")"
    return 1
  }
  s3_endpoint=http://127.0.0.1:$rgw
  s3_curl_ca=()
  if [ -n "$ca" ]; then
    s3_endpoint=https://127.0.0.1:$rgw
    s3_curl_ca=(--cacert "$ca/ca.pem")
  fi
  local i pid
  for i in $(seq 300); do
    curl -s "${s3_curl_ca[@]}" -o /dev/null "$s3_endpoint/" && break
    # A gateway that could not bind its port ends at once.
    pid=$(cat "$work/run/client.rgw.pid" 2>/dev/null || true)
    [ "$i" -gt 20 ] && { [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; } && i=300 && break
    sleep 0.1
  done
  [ "$i" -lt 300 ] || { echo "the Ceph gateway did not answer: $(tail -n 2 "$work"/log/*rgw*.log)"; return 1; }
  local keys
  keys=$(s3_user "$work" quorvane-test) || return 1
  export AWS_ACCESS_KEY_ID=${keys% *} AWS_SECRET_ACCESS_KEY=${keys#* } AWS_REGION=us-east-1
  export AWS_ENDPOINT_URL=$s3_endpoint
  unset AWS_SESSION_TOKEN AWS_PROFILE AWS_DEFAULT_REGION
}

s3() {
  local method=$1 path=$2 body=/dev/null
  shift 2
  local args=("$@")
  for ((i = 0; i < ${#args[@]}; i++)); do
    [ "${args[$i]}" = -T ] && body=${args[$((i + 1))]}
  done
  curl -s "${s3_curl_ca[@]}" -X "$method" -w '\n%{http_code}\n' \
    --aws-sigv4 aws:amz:us-east-1:s3 --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY" \
    -H "x-amz-content-sha256: $(sha256sum <"$body" | cut -c1-64)" "$@" "$s3_endpoint$path"
}

make_bucket() {
  local name=$1 policy=${2:-} actions='"s3:GetObject"' resources file
  s3 PUT "/$name" | tail -n 1 | grep -qx 200 || { echo "could not make bucket $name"; return 1; }
  [ -n "$policy" ] || return 0
  resources="\"arn:aws:s3:::$name/*\""
  if [ "$policy" = policy+list ]; then
    actions='"s3:GetObject","s3:ListBucket"'
    resources="$resources,\"arn:aws:s3:::$name\""
  fi
  printf '{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":"*","Action":[%s],"Resource":[%s]}]}' \
    "$actions" "$resources" >"${file:=$(mktemp)}"
  s3 PUT "/$name?policy=" -T "$file" | tail -n 1 | grep -qx '20[04]' ||
    { rm -f "$file"; echo "could not set the policy of bucket $name"; return 1; }
  rm -f "$file"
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

# Its objects are in memory alone and need no orderly end.
stop_ceph() {
  local work=$1 f
  for f in "$work"/run/*.pid; do
    [ -f "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null
  done
  return 0
}
