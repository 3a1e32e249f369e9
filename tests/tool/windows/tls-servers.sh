#!/bin/bash
# TLS servers on loopback for the Windows clients' tests under Wine (CTest fixture "tls_servers"):
#   tls-servers.sh start DIR   makes a CA and certificates for "localhost" in DIR and starts
#                              127.0.0.1:47443  a server whose certificate the CA issued
#                              127.0.0.1:47444  a server with a self-signed certificate
#   tls-servers.sh stop DIR    ends the servers it started (by the pids it wrote)
# The test adds DIR/ca.pem to the Wine prefix's CurrentUser Root store itself. The names are host
# names, not addresses: WinHTTP refuses a certificate issued for an IP address.
set -eu
cmd=$1
dir=$2
case "$cmd" in
  start)
    rm -rf "$dir"
    mkdir -p "$dir"
    cd "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=zk test CA" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj "/CN=localhost" 2>/dev/null
    printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' > srv.ext
    openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile srv.ext -out srv.pem 2>/dev/null
    openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 -subj "/CN=localhost" \
      -addext subjectAltName=DNS:localhost 2>/dev/null
    openssl s_server -accept 127.0.0.1:47443 -cert srv.pem -key srv.key -www -quiet </dev/null >trusted.log 2>&1 &
    echo $! > trusted.pid
    openssl s_server -accept 127.0.0.1:47444 -cert self.pem -key self.key -www -quiet </dev/null >self.log 2>&1 &
    echo $! > self.pid
    for port in 47443 47444; do
      for _ in $(seq 100); do
        if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then break; fi
        sleep 0.1
      done
    done
    echo "TLS servers ready in $dir"
    ;;
  stop)
    for f in "$dir"/trusted.pid "$dir"/self.pid; do
      [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
      rm -f "$f"
    done
    ;;
esac
