#!/bin/bash
# Posts and appends through an older storage core and through this tree's,
# side by side in one run: bench/core_write.cpp built against both trees,
# run on copies of the same tables, the two sides alternating round by round,
# then once more each under bench/iocount_preload.c to count the calls per
# file. Prints the table of times and counts.
#
#   bench/core_compare.sh              # the old core is commit b2bef98
#   OLD_REV=<commit> OLD_TREE=<dir> ROUNDS=5 ITERS=200 bench/core_compare.sh
#
# OLD_TREE is a worktree at OLD_REV (created when missing; the benchmark's
# source is copied into its bench/ folder). The tables are built once by this
# tree's varnock-cli into $WORK/fixture: a 1,000,000-record FoxPro table with
# a 3-tag structural .cdx, and a 100,000-record keyed Paradox 7 table with a
# secondary index, grown from the corpus's AREACODES (needs VARNOCK_CORPUS).
set -euo pipefail

NEW=$(cd "$(dirname "$0")/.." && pwd)
OLD_REV=${OLD_REV:-b2bef98}
OLD_TREE=${OLD_TREE:-$(dirname "$NEW")/oldcore}
WORK=${WORK:-/tmp/varnock-corebench}
ROUNDS=${ROUNDS:-3}
ITERS=${ITERS:-100}
CORPUS=${VARNOCK_CORPUS:-/work/shared/corpus}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work} CCACHE_DIR=${CCACHE_DIR:-/work/.ccache} CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G} CCACHE_NOHASHDIR=1
CMAKE_ARGS=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNOCK_GUI=OFF -DVARNOCK_BENCH=ON)
command -v ccache >/dev/null && CMAKE_ARGS+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

log() { echo "core_compare: $*" >&2; }

# --- builds ---------------------------------------------------------------
build() {  # tree, targets...
    local tree=$1; shift
    [ -f "$tree/build/build.ninja" ] || cmake -S "$tree" -B "$tree/build" "${CMAKE_ARGS[@]}" >/dev/null
    cmake --build "$tree/build" -j2 --target "$@" >/dev/null
}
if [ ! -d "$OLD_TREE" ]; then
    log "old tree: $OLD_REV at $OLD_TREE"
    git -C "$NEW" worktree add --detach "$OLD_TREE" "$OLD_REV" >/dev/null
fi
cp "$NEW/bench/core_write.cpp" "$OLD_TREE/bench/core_write.cpp"
log "building this tree's varnock-cli and bench_core_write"
build "$NEW" varnock-cli bench_core_write
log "building the old tree's bench_core_write ($(git -C "$OLD_TREE" rev-parse --short HEAD))"
build "$OLD_TREE" bench_core_write
mkdir -p "$WORK"
cc -O2 -shared -fPIC -o "$WORK/iocount.so" "$NEW/bench/iocount_preload.c" -ldl
CLI=$NEW/build/varnock-cli

# --- tables ---------------------------------------------------------------
FIX=$WORK/fixture
if [ ! -f "$FIX/done" ]; then
    [ -f "$CORPUS/paradox/leonhad-paradoxdriver/AREACODES.DB" ] || { log "needs the corpus (VARNOCK_CORPUS)"; exit 1; }
    rm -rf "$FIX" && mkdir -p "$FIX"
    log "building the 1,000,000-record table and its .cdx"
    "$CLI" create --format foxpro2 --fields "NAME C(20); CITY C(15); AGE N(3,0); SALARY N(10,2); HIRED D; ACTIVE L" \
        --index "NAME=UPPER(NAME); SALARY=SALARY; HIRED=DTOS(HIRED)" "$FIX/people.dbf"
    python3 - "$FIX/people.dbf" <<'EOF'
import struct, sys
path = sys.argv[1]
with open(path, 'r+b') as f:
    head = bytearray(f.read(32))
    hlen, reclen = struct.unpack_from('<HH', head, 8)
    n = 1000000
    names = ["Smith", "Ivanov", "Petrov", "Sidorov", "Brown", "Kuznetsov"]
    cities = ["Kiev", "Moscow", "Minsk", "Riga", "Tallinn", "Vilnius", "Omsk"]
    f.seek(hlen)
    out = []
    for i in range(n):
        rec = " %-20s%-15s%3d%10.2f%04d%02d%02d%s" % (
            names[i % 6] + " %d" % (i % 50000), cities[(i // 7) % 7], 18 + i % 60,
            1000.0 + (i % 10000) * 1.25, 1990 + i % 30, 1 + i % 12, 1 + i % 28, "T" if i % 2 else "F")
        assert len(rec) == reclen
        out.append(rec)
        if len(out) == 50000:
            f.write("".join(out).encode("ascii"))
            out = []
    f.write("".join(out).encode("ascii") + b"\x1a")
    f.truncate()
    struct.pack_into('<I', head, 4, n)
    f.seek(0)
    f.write(head)
EOF
    "$CLI" reindex "$FIX/people.dbf" </dev/null
    "$CLI" check-index "$FIX/people.dbf"

    log "building the 100,000-record keyed Paradox table"
    # AREACODES (keyed on AC, secondary index on State) with the sort order
    # set to plain byte order in every file, emptied, then filled by import.
    python3 - "$CORPUS/paradox/leonhad-paradoxdriver/AREACODES" "$FIX/AREACODES" <<'EOF'
import sys
src, dst = sys.argv[1], sys.argv[2]
for ext in (".DB", ".PX", ".XG0", ".YG0"):
    b = bytearray(open(src + ext, "rb").read())
    b[0x29] = 0
    head = bytes(b[:0x800])
    head = head.replace(b"DBWINUS0\0ste", b"ascii\0ste\0\0\0").replace(b"DBWINUS0", b"ascii\0\0\0")
    b[:0x800] = head
    open(dst + ext, "wb").write(b)
EOF
    "$CLI" zap --yes "$FIX/AREACODES.DB"
    python3 - "$FIX/areacodes.csv" <<'EOF'
import sys
states = ["AK", "AL", "AZ", "CA", "CO", "FL", "GA", "IL", "NY", "OH", "TX", "WA", "WY"]
with open(sys.argv[1], "w") as f:
    f.write("AC,State,Cities\n")
    for i in range(100000):
        f.write("%s%04d,%s,City %d of the area\n" % ("ABCDEFGHIJ"[i // 10000], i % 10000, states[i % len(states)], i))
EOF
    "$CLI" import --format csv "$FIX/areacodes.csv" "$FIX/AREACODES.DB"
    rm "$FIX/areacodes.csv"
    "$CLI" check-index "$FIX/AREACODES.DB"
    "$CLI" count "$FIX/AREACODES.DB"
    touch "$FIX/done"
fi

# --- runs -----------------------------------------------------------------
fresh() {  # side: a fresh copy of the tables in $WORK/<side>
    rm -rf "${WORK:?}/$1" && mkdir -p "$WORK/$1"
    cp "$FIX"/people.* "$FIX"/AREACODES.* "$WORK/$1/"
}
run() {  # side, tag, [--benchmark_filter=...], extra env...
    local side=$1 tag=$2; shift 2
    local tree=$NEW; [ "$side" = old ] && tree=$OLD_TREE
    local exe=$tree/build/bench_core_write
    [ -x "$exe" ] || exe=$tree/build/bench/bench_core_write
    local filter=()
    if [ "${1:-}" != "${1#--benchmark_filter}" ]; then filter=("$1"); shift; fi
    env CORE_DBF="$WORK/$side/people.dbf" CORE_PX="$WORK/$side/AREACODES.DB" "$@" \
        "$exe" "${filter[@]}" --benchmark_format=json --benchmark_out_format=json \
        --benchmark_out="$WORK/$tag-$side.json" >/dev/null
}
rm -f "$WORK"/time*.json "$WORK"/count-*.json "$WORK/io.tsv"
# Each benchmark alone, old and new right after each other (first one side,
# then the other, by turns), so that both meet the machine in the same state.
NAMES=$(CORE_DBF=x CORE_PX=x "$NEW/build/bench_core_write" --benchmark_list_tests)
for r in $(seq 1 "$ROUNDS"); do
    if [ $((r % 2)) = 1 ]; then order="old new"; else order="new old"; fi
    log "round $r of $ROUNDS"
    for side in old new; do fresh "$side"; done
    i=0
    for name in $NAMES; do
        i=$((i + 1))
        for side in $order; do
            run "$side" "time$r-$i" --benchmark_filter="^$name\$"
        done
    done
done
for side in old new; do
    log "counting: $side ($ITERS changes each)"
    fresh "$side"
    run "$side" count CORE_ITERS="$ITERS" LD_PRELOAD="$WORK/iocount.so" CORE_IOCOUNT_OUT="$WORK/io.tsv"
done

python3 - "$WORK" "$ROUNDS" <<'EOF'
import json, statistics, sys, collections
work, rounds = sys.argv[1], int(sys.argv[2])
times = collections.defaultdict(lambda: {"old": [], "new": [], "old_cpu": [], "new_cpu": []})
import glob
for r in range(1, rounds + 1):
    for side in ("old", "new"):
        for path in sorted(glob.glob(f"{work}/time{r}-*-{side}.json")):
          for b in json.load(open(path))["benchmarks"]:
            times[b["name"]][side].append(b["real_time"])
            times[b["name"]][side + "_cpu"].append(b["cpu_time"])
print(f"Per change, ms: wall time (median of {rounds} runs each, old and new alternating) and the")
print("process's CPU time; 'rounds' is the lowest and highest new/old wall ratio of single rounds")
print(f"{'change':<14}{'old':>9}{'new':>9}{'new/old':>9}{'rounds':>13}{'old cpu':>9}{'new cpu':>9}{'new/old':>9}")
for name, t in times.items():
    o, n = statistics.median(t["old"]), statistics.median(t["new"])
    oc, nc = statistics.median(t["old_cpu"]), statistics.median(t["new_cpu"])
    per = [b / a for a, b in zip(t["old"], t["new"])]
    spread = f"{min(per):.2f}-{max(per):.2f}"
    print(f"{name:<14}{o:>9.3f}{n:>9.3f}{n / o:>9.2f}{spread:>13}{oc:>9.3f}{nc:>9.3f}{nc / oc:>9.2f}")
rows = collections.defaultdict(dict)
for line in open(f"{work}/io.tsv"):
    side, bench, name, *v = line.rstrip("\n").split("\t")
    bench = bench.split("/iterations:")[0]
    rows[(bench, name)][side] = [float(x) for x in v]
print()
print("Per change and file (old -> new): reads, distinct offsets read, bytes read, writes,")
print("distinct offsets written, bytes written, fsync+fdatasync, opens")
cols = [(0, "reads"), (2, "rd-offs"), (1, "rd-bytes"), (3, "writes"), (5, "wr-offs"), (4, "wr-bytes"), (6, "syncs"), (7, "opens")]
def cell(o, n):
    f = lambda x: ("%d" % x) if x == int(x) else ("%.2f" % x)
    return f"{f(o)}->{f(n)}" if o != n else f(o)
print(f"{'change':<12}{'file':<22}" + "".join(f"{c:>22}" for _, c in cols))
zero = [0.0] * 9
totals = collections.defaultdict(lambda: {"old": [0.0] * 9, "new": [0.0] * 9})
for (bench, name), s in sorted(rows.items()):
    o, n = s.get("old", zero), s.get("new", zero)
    for side, v in (("old", o), ("new", n)):
        totals[bench][side] = [a + b for a, b in zip(totals[bench][side], v)]
    print(f"{bench:<12}{name:<22}" + "".join(f"{cell(o[i], n[i]):>22}" for i, _ in cols))
print()
for bench, t in sorted(totals.items()):
    print(f"{bench:<12}{'(all files)':<22}" + "".join(f"{cell(t['old'][i], t['new'][i]):>22}" for i, _ in cols))
EOF
