# Sourced by the shell tests: nginx serving a directory on 127.0.0.1, over
# HTTP, or over HTTPS with the certificate that tests/make_test_ca.sh made.
#
#   start_nginx WORK ROOT [CA_DIR [EXTRA]]   sets nginx_url; WORK holds its files;
#                                            EXTRA: lines for the server block
#                                            (the log format "ranges" writes each
#                                            request, its status and the range asked)
#   stop_nginx WORK

start_nginx() {
  local work=$1 root=$2 ca=${3:-} extra=${4:-} port tls=""
  mkdir -p "$work/tmp"
  if [ -n "$ca" ]; then
    tls=" ssl;
    ssl_certificate $ca/server.pem;
    ssl_certificate_key $ca/server.key"
  fi
  # A random port; another one when it is taken.
  for _ in 1 2 3 4 5; do
    port=$(shuf -i 20000-60000 -n 1)
    write_nginx_conf "$work" "$root" "$port" "$tls" "$extra"
    if /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" 2>/dev/null; then
      nginx_url=$([ -n "$ca" ] && echo https || echo http)://127.0.0.1:$port
      return 0
    fi
  done
  echo "nginx did not start: $(tail -n 3 "$work/error.log")"
  return 1
}

write_nginx_conf() {
  local work=$1 root=$2 port=$3 tls=$4 extra=${5:-}
  cat >"$work/nginx.conf" <<CONF
daemon on;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  types { application/json json; application/gzip gz; }
  log_format ranges '\$request \$status "\$http_range"';
  server {
    listen 127.0.0.1:$port$tls;
    root $root;
$extra
  }
}
CONF
}

stop_nginx() {
  [ -f "$1/nginx.pid" ] && kill "$(cat "$1/nginx.pid")" 2>/dev/null || true
}
