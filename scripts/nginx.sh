# Sourced by scripts/demo and the script tests: serves a published tree with
# the sample update server configuration of docs/nginx/vandrel-updates.conf,
# changed only in its listen address, server_name and root, under a private
# nginx that the caller starts and stops (never a system one).

# vandrel_nginx_start RUN_DIR ADDRESS ROOT [HTTP_DIRECTIVES]: starts nginx on
# ADDRESS port 80 for ROOT (the directory holding downloads/ferrow_v3),
# with its files under RUN_DIR and HTTP_DIRECTIVES added to its http block;
# sets VANDREL_NGINX_PID. Returns 1, with nginx's errors, when it does not
# serve within 10 s (for instance when port 80 of ADDRESS is taken).
vandrel_nginx_start() {
  local run=$1 address=$2 root=$3 extra=${4:-} source_dir
  source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  mkdir -p "$run"
  sed -e "s|^\( *\)listen 80;|\1listen $address:80;|" \
      -e "s|^\( *\)server_name .*;|\1server_name _;|" \
      -e "s|^\( *\)root /srv/vandrel;|\1root $root;|" \
      "$source_dir/docs/nginx/vandrel-updates.conf" > "$run/site.conf"
  if ! grep -q "listen $address:80;" "$run/site.conf" || ! grep -q "root $root;" "$run/site.conf"; then
    echo "docs/nginx/vandrel-updates.conf has no 'listen 80;' or 'root /srv/vandrel;' line" >&2
    return 1
  fi
  cat > "$run/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 1;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
pid $run/nginx.pid;
error_log $run/error.log info;
events { worker_connections 64; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log $run/access.log;
  client_body_temp_path $run/body;
  proxy_temp_path $run/proxy;
  fastcgi_temp_path $run/fastcgi;
  uwsgi_temp_path $run/uwsgi;
  scgi_temp_path $run/scgi;
  $extra
  include $run/site.conf;
}
CONF
  nginx -p "$run" -e "$run/error.log" -c "$run/nginx.conf" &
  VANDREL_NGINX_PID=$!
  local _
  for _ in $(seq 100); do
    if ! kill -0 "$VANDREL_NGINX_PID" 2>/dev/null; then
      break
    fi
    if curl -s -o /dev/null "http://$address/"; then
      return 0
    fi
    sleep 0.1
  done
  echo "nginx did not serve on $address port 80; its log ($run/error.log):" >&2
  tail -n 5 "$run/error.log" >&2 || true
  vandrel_nginx_stop
  return 1
}

# vandrel_nginx_stop: stops the nginx of vandrel_nginx_start and waits for it.
vandrel_nginx_stop() {
  if [ -n "${VANDREL_NGINX_PID:-}" ]; then
    kill -QUIT "$VANDREL_NGINX_PID" 2>/dev/null || true
    wait "$VANDREL_NGINX_PID" 2>/dev/null || true
    VANDREL_NGINX_PID=
  fi
}
