#!/usr/bin/env bash
# The engine's peak memory (its resident high-water mark, reset before each request) and time for
# file requests on files too large for a change set or for one read, through the real binary:
#   - fs_write of a small content over a 1.1 GB file in the workspace (both snapshots included),
#     the same over a file outside it (the request alone), fs_delete of such a file, and a refused
#     fs_apply_patch;
#   - fs_read of the engine's own /proc/self/pagemap (size 0, 256 GiB), refused at the bound;
#     fs_apply_patch (refused) and fs_delete of a workspace link to it, whose old text is read no
#     further than one buffer past the size it reports;
#   - fs_write of a text of 50, 100 and 200 MiB of lines in the workspace with 8 of its lines
#     changed (both texts and their diff stored), with the peak's ratio to the text;
#   - fs_write of a new content just over the change-set limit (a 1 GB request line), outside the
#     workspace; with --stored, also one of 900 MB, stored whole (several GB of memory).
# The 1.1 GB files are sparse; the request lines are streamed, never kept on disk.
# Usage: bench/fs_large_file_peak.sh [--stored] [build-dir]
set -euo pipefail
stored=false
if [ "${1:-}" = "--stored" ]; then
  stored=true
  shift
fi
here=$(cd "$(dirname "$0")/.." && pwd)
engine=${1:-$here/build}/ostrel-zevirodev
[ -x "$engine" ] || { echo "no engine at $engine (build it first)" >&2; exit 1; }

root=$(mktemp -d /tmp/zv-fs-peak-XXXXXX)
ws=$root/ws
outside=$root/outside
mkdir -p "$ws" "$outside"
mkfifo "$root/in" "$root/out"
"$engine" --workspace "$ws" --environment-id bench <"$root/in" >"$root/out" 2>/dev/null &
engine_pid=$!
exec 3>"$root/in" 4<"$root/out"
trap 'exec 3>&-; wait "$engine_pid" 2>/dev/null || true; rm -rf "$root"' EXIT

answer() {
  local line
  IFS= read -r line <&4
  printf '%s' "$line"
}
call() {
  printf '{"jsonrpc":"2.0","id":1,"method":"%s","params":%s}\n' "$1" "$2" >&3
  answer
}
record_id() { sed -E 's/.*"id":"([^"]+)".*/\1/'; }
peak_mib() { awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$engine_pid/status"; }
reset_peak() { echo 5 >"/proc/$engine_pid/clear_refs"; }
sparse() { rm -f "$1"; truncate -s 1100000000 "$1"; }
# Runs one request built by the command "$2..." and prints its peak, time and answer's start.
measure() {
  local name=$1
  shift
  reset_peak
  local start reply ms
  start=$(date +%s%N)
  reply=$("$@")
  ms=$((($(date +%s%N) - start) / 1000000))
  printf '%-44s peak %6s MiB  %4d.%01d s  %s\n' "$name" "$(peak_mib)" $((ms / 1000)) \
    $((ms % 1000 / 100)) "${reply:0:110}"
}

objective=$(call create_objective '{"description":"bench"}' | record_id)
thread=$(call create_thread "{\"objective_id\":\"$objective\",\"name\":\"main\"}" | record_id)
run=$(call create_agent_run "{\"thread_id\":\"$thread\",\"agent_name\":\"bench\"}" | record_id)
ctx="{\"agent_run_id\":\"$run\"}"
echo "engine idle: peak $(peak_mib) MiB"

sparse "$ws/big.bin"
measure "fs_write small over 1.1 GB (workspace)" \
  call fs_write "{\"path\":\"big.bin\",\"content\":\"small\\n\",\"context\":$ctx}"
sparse "$outside/big.bin"
measure "fs_write small over 1.1 GB (outside)" \
  call fs_write "{\"path\":\"$outside/big.bin\",\"content\":\"small\\n\",\"context\":$ctx}"
sparse "$outside/big.bin"
measure "fs_delete of 1.1 GB (outside)" \
  call fs_delete "{\"path\":\"$outside/big.bin\",\"context\":$ctx}"
sparse "$outside/big.bin"
measure "fs_apply_patch of 1.1 GB (refused)" \
  call fs_apply_patch "{\"path\":\"$outside/big.bin\",\"patch\":\"+x\",\"context\":$ctx}"
measure "fs_read /proc/self/pagemap (refused)" call fs_read '{"path":"/proc/self/pagemap"}'
ln -s /proc/self/pagemap "$ws/pagemap"
measure "fs_apply_patch via link to pagemap (refused)" \
  call fs_apply_patch "{\"path\":\"pagemap\",\"patch\":\"+x\",\"context\":$ctx}"
measure "fs_delete of a link to pagemap" \
  call fs_delete "{\"path\":\"pagemap\",\"context\":$ctx}"

# `lines` lines of 60 bytes; with `sep` a JSON escape, 8 of them spread over the text changed.
text_lines() {
  awk -v n="$1" -v sep="$2" -v changed="$3" 'BEGIN {
    for (k = 1; k <= 8; k++) at[int(n * k / 9)] = 1
    for (i = 0; i < n; i++) {
      if (changed && (i in at)) {
        printf "line %09d: THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG%s", i, sep
      } else {
        printf "line %09d: the quick brown fox jumps over the lazy dog%s", i, sep
      }
    }
  }'
}
modify_lines() {
  {
    printf '{"jsonrpc":"2.0","id":1,"method":"fs_write","params":{"path":"%s","context":%s,"content":"' \
      "$1" "$ctx"
    text_lines "$2" '\\n' 1
    printf '"}}\n'
  } >&3
  answer
}
for mib in 50 100 200; do
  lines=$(((mib * 1048576 + 59) / 60))
  text_lines "$lines" '\n' 0 >"$ws/lines.txt"
  size=$(stat -c %s "$ws/lines.txt")
  measure "fs_write of $mib MiB, 8 lines changed" modify_lines lines.txt "$lines"
  awk -v peak="$(peak_mib)" -v size="$size" \
    'BEGIN { printf "  peak / text: %.2fx (text %d bytes)\n", peak * 1048576 / size, size }'
  rm -f "$ws/lines.txt"
done

# A content of `n` bytes of "a", streamed into the request line.
write_content() {
  local path=$1 n=$2
  {
    printf '{"jsonrpc":"2.0","id":1,"method":"fs_write","params":{"path":"%s","context":%s,"content":"' \
      "$path" "$ctx"
    head -c "$n" /dev/zero | tr '\0' a
    printf '"}}\n'
  } >&3
  answer
}
measure "fs_write of 1,000,000,001 bytes (outside)" \
  write_content "$outside/new.bin" 1000000001
rm -f "$outside/new.bin"
if $stored; then
  measure "fs_write of 900,000,000 bytes (stored)" write_content "$outside/new.bin" 900000000
fi
