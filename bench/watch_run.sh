#!/usr/bin/env bash
# The watch run: WATCHED item ids and three shops watched by kelvora-cli over DAYS
# simulated days (kelvora-sim --day N), against a simulator that fails and mangles
# answers. Day 0 is the baseline; on every later day the watch's --json changes
# are compared with what the simulator says it moved (/sim/changes.json?day=N).
#
#   recall      of the moves a watch could see (an id it watches, a shop it reads),
#               those reported on the first day the item's page was read after the
#               move ("on time"), later ("late": the cell itself failed that day),
#               or never, although its page was read again ("missed"); moves of
#               items whose page never read again are counted apart
#   false       reported changes no move of the simulator explains
#   time        seconds of a watch per 1 000 watched items (ids plus shop items)
#
# Not part of the tests: it takes minutes.
#
#   bench/watch_run.sh [BUILD]   WATCHED=1000 ITEMS=2000 DAYS=5 SEED=1 as environment;
#                                FAULTS="--fail-rate 0.3 --malformed-rate 0.2" (default);
#                                STILL=1: nothing moves, every change is a false one
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
BIN="$BUILD/bin"
WATCHED=${WATCHED:-1000}
ITEMS=${ITEMS:-2000}
DAYS=${DAYS:-5}
SEED=${SEED:-1}
SIM_NOW="2024-06-01 12:00:00"
CLI_NOW="2024-06-01 14:20:34"
read -r -a FAULTS <<< "${FAULTS:---fail-rate 0.3 --malformed-rate 0.2}"
PY=/usr/bin/python3

work=$(mktemp -d)
sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  fi
}
trap 'stop_sim; [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"' EXIT

port=$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

start_sim() {  # day, extra options...
  local day=$1
  shift
  "$BIN/kelvora-sim" --port "$port" --seed "$SEED" --items "$ITEMS" --now "$SIM_NOW" --day "$day" \
    --write-config "$work/sim.ini" "$@" > "$work/sim.out" &
  sim_pid=$!
  for _ in $(seq 1 100); do
    grep -q listening "$work/sim.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "kelvora-sim did not start" >&2
  exit 1
}

truth() { curl -sf "http://127.0.0.1:$port$1"; }

cli() {
  "$BIN/kelvora-cli" --config "$work/run.ini" --service-cookie kv_auth=kelvorademo-session \
    --market-cookie "cookie2=kelvorademo0000; _tb_token_=kelvora; t=kelvorademo" \
    --monitor "$work/ids.txt" --history "$work/h.sqlite3" --delay 0 --now "$CLI_NOW" --quiet "$@"
}

# What is watched: the first WATCHED ids of today's catalogue, and three shops.
start_sim 0
truth "/sim/catalogue.json?limit=$WATCHED" | $PY -c '
import json, sys
for item in json.load(sys.stdin)["items"]: print(item["id"])' > "$work/ids.txt"
truth /sim/sellers.json | $PY -c '
import json, sys
sellers = json.load(sys.stdin)["sellers"]
shops = [sellers[0]] + [s for s in sellers[1:] if s["items"] >= 10][:2]
for s in shops: print(s["nick"])' > "$work/shops.txt"
stop_sim
cp "$work/sim.ini" "$work/run.ini"
printf '[http]\nconnect_timeout=1\nstall_timeout=1\ntotal_timeout=2\n' >> "$work/run.ini"
while read -r nick; do cli watch-list add --shop "$nick" --pages 5; done < "$work/shops.txt"

# STILL=1: nothing moves; one simulator serves every run (its faults go on
# drawing anew), and every change after the first run is a false one.
[ -n "${STILL:-}" ] && start_sim 0 "${FAULTS[@]}"
for day in $(seq 0 "$DAYS"); do
  if [ -n "${STILL:-}" ]; then
    echo '{"day":'"$day"',"changes":[]}' > "$work/truth-$day.json"
  else
    start_sim "$day" "${FAULTS[@]}"
    [ "$day" -gt 0 ] && truth "/sim/changes.json?day=$day" > "$work/truth-$day.json"
  fi
  start=$(date +%s.%N)
  set +e
  cli watch --json > "$work/watch-$day.jsonl" 2> "$work/watch-$day.err"
  echo $? > "$work/exit-$day"
  set -e
  end=$(date +%s.%N)
  echo "$start $end" > "$work/time-$day"
  [ -n "${STILL:-}" ] || stop_sim
done
stop_sim
cli history runs > "$work/runs.txt"

$PY bench/watch_score.py "$work" "$DAYS"
