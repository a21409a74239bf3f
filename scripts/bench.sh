#!/usr/bin/env bash
# Measures the server on its io_uring engine (the program), on its epoll engine and on its Asio
# engine (cmd/engine_server serves the program on the engine it is told, on a port of its own, so
# that both run beside the others; the epoll one under the seccomp filter that refuses io_uring,
# as container runtimes do), against nginx answering the same 302 and against two bare loops that
# replay the server's own reply bytes, one on epoll (under the same filter as the epoll engine)
# and one on io_uring (the ceilings): server CPU per request, requests/s and latency for
# keep-alive, pipelined and one-request-per-connection load; memory per idle connection; start-up
# time; and the request path without sockets. Every server is pinned to CPU 0 and every client to
# CPU 1; each scenario runs on every server in turn, rounds repeat that, and the results are
# medians. The container image's statically linked program is measured against the same program
# linked dynamically, both with io_uring refused: they listen on port 8080, so they take turns
# with the program on io_uring. Loopback only, every run bounded in time, every server stopped on
# exit.
#
#   scripts/bench.sh            3 rounds of 10 s per run, about 32 minutes
#   QUICK=1 scripts/bench.sh    1 round of 4 s per run, about 6 minutes
#   ROUNDS, DURATION (seconds per run), IDLE_CONNECTIONS, NGINX_PORT, RAW_PORT, RAW_URING_PORT,
#   EPOLL_ENGINE_PORT, ASIO_PORT override.
#
# Writes bench/results/latest.md, latest.json and throughput.png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench

if [[ "${QUICK:-0}" == 1 ]]; then
    rounds=${ROUNDS:-1} duration=${DURATION:-4} startup_runs=5 micro_seconds=0.3
else
    rounds=${ROUNDS:-3} duration=${DURATION:-10} startup_runs=9 micro_seconds=1
fi
idle=${IDLE_CONNECTIONS:-10000}
service_port=8080 # compiled into the program
nginx_port=${NGINX_PORT:-8081}
raw_port=${RAW_PORT:-8082}
raw_uring_port=${RAW_URING_PORT:-8083}
epoll_engine_port=${EPOLL_ENGINE_PORT:-8084}
asio_port=${ASIO_PORT:-8085}
# The program comes first: nginx answers with the Location its reply carries.
servers=(service nginx uring epoll_engine epoll asio dynamic static)
# Those that are up together, in the order each scenario visits them: every server that a target
# compares runs next to what it is compared with (the io_uring engine between nginx and the
# io_uring loop, the epoll engine beside the epoll loop), so that the two see the same moment of
# a machine whose speed drifts. "dynamic" and "static" take turns with "service" on port 8080.
together=(nginx service uring epoll_engine epoll asio)

stage() { echo "=== $*" >&2; }
die() {
    echo "bench: $*" >&2
    exit 1
}

stage "build (preset bench)"
cmake --preset bench >/dev/null
cmake --build --preset bench --target urlshortener raw_epoll_server raw_uring_server \
    request_path_bench seccomp_launcher engine_server >/dev/null
# The container image's program: the same sources, linked statically.
cmake --preset static >/dev/null
cmake --build --preset static >/dev/null
static_bin=build/static/cmd/urlshortener
service_bin=build/bench/cmd/urlshortener
engine_bin=build/bench/cmd/engine_server
launcher_bin=build/bench/bench/seccomp_launcher
raw_bin=build/bench/bench/raw_epoll_server
raw_uring_bin=build/bench/bench/raw_uring_server
micro_bin=build/bench/bench/request_path_bench

# Idle connections need a descriptor each, on both ends.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) > idle + 100)) || die "open-file limit $(ulimit -n) is too low for $idle connections"

work=$(mktemp -d /tmp/shortener-bench.XXXXXX)
declare -A running=() # server name -> pid of the process we started
path=""               # the short link's path, read from the program's output
declare -A paths=()   # server name -> its own short link's path, where it has its own

descendants() {
    local pid=$1 child
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
        echo "$child"
        descendants "$child"
    done
}

stop() {
    local name=$1
    local pid=${running[$name]:-}
    [[ -n "$pid" ]] || return 0
    unset "running[$name]"
    local children
    children=$(descendants "$pid")
    kill -TERM "$pid" 2>/dev/null || true # nginx's master stops its workers on TERM
    for _ in {1..50}; do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for child in $children; do kill -KILL "$child" 2>/dev/null || true; done
}

cleanup() {
    for name in "${!running[@]}"; do stop "$name"; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

py() { python3 -B "bench/$1" "${@:2}"; }

# Nobody else listening on 8080 (other programs on this machine may use it too).
service_port_free() { [[ -z "$(ss -Hltn "sport = :$service_port")" ]]; }

wait_service_port() {
    for _ in {1..240}; do
        service_port_free && return 0
        sleep 0.5
    done
    die "port 8080 stayed busy for 2 minutes: $(ss -Hltnp "sport = :$service_port")"
}

port_listening() { [[ -n "$(ss -Hltn "sport = :$1")" ]]; }

# The first line a server we started printed (its short link), waiting up to 5 s for it.
first_line() {
    local line=""
    for _ in {1..100}; do
        line=$(head -n 1 "$1")
        [[ -n "$line" ]] && break
        sleep 0.05
    done
    echo "$line"
}

# The real program as a user starts it: no arguments, the short link read from its output;
# "dynamic" is the same program with io_uring refused, "static" the container image's
# statically linked program with io_uring refused (as in a container).
# Another program may take the port between our check and its bind; then it exits, and we try
# again a few times.
start_service() {
    local name=${1:-service} attempt line command=("$service_bin")
    [[ "$name" == dynamic ]] && command=("$launcher_bin" --no-io-uring "$service_bin")
    [[ "$name" == static ]] && command=("$launcher_bin" --no-io-uring "$static_bin")
    for attempt in {1..10}; do
        wait_service_port
        taskset -c 0 "${command[@]}" >"$work/service.out" 2>"$work/service.err" &
        running[$name]=$!
        line=$(first_line "$work/service.out")
        [[ "$line" == "Short URL: http://localhost:8080/"* ]] || die "the program printed: '$line'"
        path="/${line##*/}"
        # The ceiling replays exactly this reply.
        if py loopback_http.py "$service_port" "$path" --save "$work/reply.bin" --wait 5; then
            return 0
        fi
        kill -0 "${running[$name]}" 2>/dev/null && die "no 302 from the program on 8080"
        echo "  the program could not listen (attempt $attempt): $(tail -n 1 "$work/service.err")" >&2
        stop "$name"
        sleep 3
    done
    die "the program never got port 8080"
}

write_nginx_conf() {
    local dir=$work/nginx location
    location=$(grep -a -i '^Location:' "$work/reply.bin" | head -n 1 | cut -d ' ' -f 2 | tr -d '\r')
    [[ -n "$location" ]] || die "no Location in the program's reply"
    mkdir -p "$dir"
    # One worker per I/O thread of ours; pinned to one CPU, we run one.
    local workers
    workers=$(taskset -c 0 nproc)
    cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $workers;
user $(id -un) $(id -gn);
pid $dir/nginx.pid;
error_log $dir/error.log warn;
worker_rlimit_nofile $(ulimit -Hn);
events {
    worker_connections $((idle + 2048));
}
http {
    access_log off;
    keepalive_requests 1000000000;
    keepalive_timeout 3600s;
    client_body_temp_path $dir/client_body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$nginx_port backlog=4096;
        location / {
            return 302 $location;
        }
    }
}
EOF
}

start_nginx() {
    port_listening "$nginx_port" && die "port $nginx_port is taken (set NGINX_PORT)"
    local dir=$work/nginx
    taskset -c 0 nginx -c "$dir/nginx.conf" -p "$dir" -e "$dir/error.log" 2>>"$dir/error.log" &
    running[nginx]=$!
    py loopback_http.py "$nginx_port" "$path" --wait 10 || die "nginx: $(cat "$dir/error.log")"
}

# The program's route on one engine, beside the program: "epoll_engine" (io_uring refused, as
# the program is in a container) or "asio". It has a short link of its own.
start_engine() {
    local name=$1 port line command
    port=$(port_of "$name")
    port_listening "$port" && die "port $port is taken (set EPOLL_ENGINE_PORT or ASIO_PORT)"
    if [[ "$name" == epoll_engine ]]; then
        command=("$launcher_bin" --no-io-uring "$engine_bin" epoll "$port")
    else
        command=("$engine_bin" asio "$port")
    fi
    taskset -c 0 "${command[@]}" >"$work/$name.out" 2>"$work/$name.err" &
    running[$name]=$!
    line=$(first_line "$work/$name.out")
    [[ "$line" == "Short URL: http://localhost:$port/"* ]] || die "$name printed: '$line'"
    paths[$name]="/${line##*/}"
    py loopback_http.py "$port" "${paths[$name]}" --wait 10 ||
        die "$name: $(cat "$work/$name.err")"
}

# The ceilings: "epoll" or "uring". The epoll loop runs under the filter that refuses io_uring
# to the epoll engine, which it does not use: the filter costs every system call a little, so
# the two pay for it alike.
start_ceiling() {
    local name=$1 port command
    port=$(port_of "$name")
    command=("$launcher_bin" --no-io-uring "$raw_bin")
    [[ "$name" == uring ]] && command=("$raw_uring_bin")
    port_listening "$port" && die "port $port is taken (set RAW_PORT or RAW_URING_PORT)"
    taskset -c 0 "${command[@]}" "$port" "$work/reply.bin" 2>"$work/$name.err" &
    running[$name]=$!
    py loopback_http.py "$port" "$path" --wait 10 || die "$name loop: $(cat "$work/$name.err")"
}

start() {
    case $1 in
    service | dynamic | static) start_service "$1" ;;
    epoll_engine | asio) start_engine "$1" ;;
    nginx) write_nginx_conf && start_nginx ;;
    epoll | uring) start_ceiling "$1" ;;
    esac
}

port_of() {
    case $1 in
    service | dynamic | static) echo "$service_port" ;;
    epoll_engine) echo "$epoll_engine_port" ;;
    asio) echo "$asio_port" ;;
    nginx) echo "$nginx_port" ;;
    epoll) echo "$raw_port" ;;
    uring) echo "$raw_uring_port" ;;
    esac
}

# utime + stime of the server and its child processes, in seconds.
cpu_seconds() {
    local pid=$1 files=() p
    for p in "$pid" $(descendants "$pid"); do files+=("/proc/$p/stat"); done
    awk -v hz="$(getconf CLK_TCK)" '{ s += $14 + $15 } END { printf "%.4f", s / hz }' "${files[@]}"
}

# One bounded wrk run against one server; appends a JSON record to runs.jsonl.
load_run() {
    local round=$1 server=$2 scenario=$3 conns=$4 seconds=$5
    shift 5
    local pid=${running[$server]}
    local url="http://127.0.0.1:$(port_of "$server")${paths[$server]:-$path}"
    local before after out
    before=$(cpu_seconds "$pid")
    out=$(timeout $((seconds + 30)) taskset -c 1 wrk -t 1 -c "$conns" -d "${seconds}s" \
        --timeout 5s --latency -s bench/wrk_report.lua "$url" "$@") ||
        die "wrk failed against $server ($scenario)"
    after=$(cpu_seconds "$pid")
    kill -0 "$pid" 2>/dev/null || die "$server died during $scenario"
    [[ "$round" == warmup ]] && return 0
    local record
    record=$(grep '^BENCH_JSON ' <<<"$out" | cut -d ' ' -f 2-)
    [[ -n "$record" ]] || die "no figures from wrk: $out"
    echo "{\"round\": $round, \"server\": \"$server\", \"scenario\": \"$scenario\"," \
        "\"connections\": $conns, \"cpu_seconds\": $(awk -v a="$after" -v b="$before" \
        'BEGIN { printf "%.4f", a - b }'), \"wrk\": $record}" >>"$work/runs.jsonl"
    local requests
    requests=$(grep -o '"requests": [0-9]*' <<<"$record" | grep -o '[0-9]*$')
    awk -v r="$round" -v sc="$scenario" -v sv="$server" -v n="$requests" -v a="$after" \
        -v b="$before" -v rps="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")" \
        -v p99="$(awk '$1 == "99%" { print $2 }' <<<"$out")" \
        -v errs="$(grep -c '^ *Socket errors\|^ *Non-2xx' <<<"$out" || true)" \
        'BEGIN { printf "  round %s %14s %8s: %9.0f req/s %7.2f us CPU/req  p99 %s%s\n", r, sc,
                 sv, rps, (a - b) * 1e6 / (n > 0 ? n : 1), p99, (errs > 0 ? "  (errors)" : "") }' >&2
}

load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)
stage "load average before: $load_before (${rounds} rounds of ${duration}s per run)"

stage "request path without sockets"
taskset -c 0 "$micro_bin" --benchmark_min_time="$micro_seconds" \
    --benchmark_out="$work/micro.json" --benchmark_out_format=json >&2

# Memory is measured on fresh processes, so no earlier load has warmed their allocators.
stage "memory with $idle idle keep-alive connections"
for ((round = 1; round <= rounds; round++)); do
    for server in "${servers[@]}"; do
        start "$server"
        sleep 0.5
        result=$(timeout 180 taskset -c 1 python3 -B bench/idle_connections.py \
            --port "$(port_of "$server")" --path "${paths[$server]:-$path}" \
            --pid "${running[$server]}" \
            --count "$idle") || die "$server: idle connections failed: $result"
        echo "{\"round\": $round, \"server\": \"$server\", ${result#\{}" >>"$work/memory.jsonl"
        echo "  round $round $server: $result" >&2
        stop "$server"
    done
done

# The same clock on the epoll loop, which does nothing before listening, shows what spawning
# and reaching any program costs here.
stage "start-up to first reply ($startup_runs runs, alternating with the epoll loop)"
wait_service_port
py startup_time.py "$service_bin" --runs "$startup_runs" \
    --floor "$raw_bin" "$work/reply.bin" "$raw_port" >"$work/startup.json"
cat "$work/startup.json" >&2

# What a desktop browser sends beside wrk's own Host, for a link clicked on a page: a head of
# about 700 bytes, with a cookie.
browser_head=(
    -H 'Connection: keep-alive'
    -H 'sec-ch-ua: "Chromium";v="131", "Not_A Brand";v="24"'
    -H 'sec-ch-ua-mobile: ?0'
    -H 'sec-ch-ua-platform: "Linux"'
    -H 'Upgrade-Insecure-Requests: 1'
    -H 'User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36'
    -H 'Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8'
    -H 'Sec-Fetch-Site: cross-site'
    -H 'Sec-Fetch-Mode: navigate'
    -H 'Sec-Fetch-User: ?1'
    -H 'Sec-Fetch-Dest: document'
    -H 'Referer: https://news.example.com/'
    -H 'Accept-Encoding: gzip, deflate, br, zstd'
    -H 'Accept-Language: en-GB,en;q=0.9,de;q=0.8'
    -H 'Cookie: session=8f14e45fceea167a5a36dedd4bea2543; theme=dark'
)

stage "load: keep-alive at 50/256/1000 connections, browser-like heads, pipelined x16, new connection per request"
# Every scenario of one round on the servers given.
load_round() {
    local round=$1 server conns
    shift
    for conns in 50 256 1000; do
        for server in "$@"; do
            load_run "$round" "$server" "keepalive-$conns" "$conns" "$duration"
            sleep 1
        done
    done
    for server in "$@"; do
        load_run "$round" "$server" browser 256 "$duration" "${browser_head[@]}"
        sleep 1
    done
    for server in "$@"; do
        load_run "$round" "$server" pipelined 50 "$duration" -- pipeline 16
        sleep 1
    done
    for server in "$@"; do
        load_run "$round" "$server" close 50 "$duration" -H "Connection: close"
        sleep 1
    done
}

# The epoll engine and "dynamic" are one program in two places: on a port of its own beside the
# others, and on 8080 after the service. Their new-connection figures are also taken in turns,
# seconds apart, so that both see the same moment of a machine whose speed drifts between
# rounds; only then does a difference between them say anything about the places.
twin_runs() {
    local round=$1 turn server
    for turn in 1 2 3; do
        for server in epoll_engine dynamic; do
            load_run "$round" "$server" close-twin 50 "$duration" -H "Connection: close"
            sleep 1
        done
    done
}

for server in "${servers[@]:0:${#together[@]}}"; do start "$server"; done
for server in "${together[@]}"; do load_run warmup "$server" warmup 256 2; done
for ((round = 1; round <= rounds; round++)); do
    if [[ -z "${running[service]:-}" ]]; then
        start service
        load_run warmup service warmup 256 2
    fi
    load_round "$round" "${together[@]}"
    stop service
    for engine in dynamic static; do
        start "$engine"
        load_run warmup "$engine" warmup 256 2
        load_round "$round" "$engine"
        [[ "$engine" == dynamic ]] && twin_runs "$round"
        stop "$engine"
    done
done
for server in "${servers[@]}"; do stop "$server"; done

load_after=$(cut -d ' ' -f 1-3 /proc/loadavg)
stage "report (load average after: $load_after)"
py report.py --work "$work" --out bench/results \
    --meta "mode=$([[ "${QUICK:-0}" == 1 ]] && echo quick || echo full)" \
    --meta "rounds=$rounds" --meta "seconds_per_run=$duration" \
    --meta "idle_connections=$idle" --meta "cpus=$(nproc)" \
    --meta "load_before=$load_before" --meta "load_after=$load_after" \
    --meta "commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)" \
    --meta "date=$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
    --meta "client=wrk -t1, CPU 1" --meta "servers=CPU 0"
