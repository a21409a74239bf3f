#!/usr/bin/env bash
# A soak run: the real program under ten minutes of mixed load on loopback: keep-alive GETs of
# the short link, one-request connections that get 404s, and waves of idle connections that
# open, wait and close. The server's resident memory is sampled every 5 seconds. Not part of CI.
#
#   bench/soak.sh                 600 seconds
#   SOAK_SECONDS=120 bench/soak.sh
#
# Writes bench/results/soak.csv (seconds, RSS in KiB) and bench/results/soak.png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench

seconds=${SOAK_SECONDS:-600}
results=bench/results
mkdir -p "$results"
cmake --preset bench >/dev/null
cmake --build --preset bench --target urlshortener >/dev/null
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/shortener-soak.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

build/bench/cmd/urlshortener >"$work/out" 2>"$work/err" &
server=$!
pids+=("$server")
for _ in $(seq 50); do
    [[ -s "$work/out" ]] && curl -s -o /dev/null "http://127.0.0.1:8080/" && break
    sleep 0.1
done
kill -0 "$server" 2>/dev/null || { echo "soak: the program exited: $(cat "$work/err")" >&2; exit 1; }
path=$(sed 's|^Short URL: http://localhost:8080||' "$work/out")
[[ -n "$path" ]] || { echo "soak: the program printed no link" >&2; exit 1; }

rss() { awk '/^VmRSS:/ {print $2}' /proc/"$server"/status; }

# Keep-alive redirects, and a new connection per request for unknown codes.
wrk -t1 -c64 -d"${seconds}s" "http://127.0.0.1:8080$path" >"$work/keepalive.txt" &
pids+=($!)
wrk -t1 -c16 -d"${seconds}s" -H "Connection: close" "http://127.0.0.1:8080/unknown" \
    >"$work/close.txt" &
pids+=($!)
# Waves of 2,000 idle connections held for 20 s each, bounded by the same deadline.
python3 - "$seconds" "$path" <<'PY' &
import socket, sys, time
deadline = time.monotonic() + float(sys.argv[1]) - 5
request = f"GET {sys.argv[2]} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
while time.monotonic() < deadline - 25:
    held = []
    for _ in range(2000):
        s = socket.create_connection(("127.0.0.1", 8080), timeout=5)
        s.sendall(request)
        s.recv(4096)
        held.append(s)
    time.sleep(20)
    for s in held:
        s.close()
    time.sleep(2)
PY
pids+=($!)

echo "seconds,rss_kib" >"$results/soak.csv"
start=$(date +%s)
while (($(date +%s) - start <= seconds)); do
    echo "$(($(date +%s) - start)),$(rss)" >>"$results/soak.csv"
    sleep 5
done
wait "${pids[@]:1}" 2>/dev/null || true
echo "$(($(date +%s) - start)),$(rss)" >>"$results/soak.csv"

grep -E "Requests/sec|requests in" "$work/keepalive.txt" "$work/close.txt" || true
awk -F, 'NR > 1 { if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2; last = $2 }
         END { printf "RSS KiB: min %d, max %d, last %d\n", min, max, last }' "$results/soak.csv"
gnuplot <<GP
set terminal pngcairo size 900,400
set output "$results/soak.png"
set datafile separator ","
set xlabel "seconds"
set ylabel "RSS (KiB)"
set key off
set title "Server resident memory under mixed load"
plot "$results/soak.csv" using 1:2 every ::1 with lines
GP
