#!/usr/bin/env bash
# The performance table, every line measured in this one run on this machine:
#   (a) a 1 MiB flash over a pseudo-terminal paced at 115200 baud 8N1 to the device model,
#       through the posix backend: transfer time / the line's limit (bytes x 10 / 115200 s)
#   (b) CPU time of the flashing process / its wall time, over the whole flash
#   (c) the same file sent by lrzsz's sx -k to rx over the same pacing: ours / theirs
#   (d) CSha1 / sha1sum throughput, and GetFileVersion / sha1sum time, on a 64 MiB file
#   (e) peak resident memory of flashing a 16 MiB file / (its size + 4 MiB)
#   (f) the fault campaign: real seconds per 1000 runs (one process), virtual / real time
#   (g) 16 devices flashed at once over paced ptys: slowest transfer / line limit, CPU / wall,
#       peak memory / (file + 4 MiB + 1 MiB per device)
#   (h) the (a) flash with one block acknowledged 2.1 s late: what that block cost, as the
#       device saw it / (the delay plus one recovery: 500 ms and the block's line time)
#   (i) a sound corded scanner that stores and reboots, flash types 3 and 5, on each road: the
#       time from its first answer after the reboot to FlashScanner returning, less the close
#       delay where it is spent after the answer (none is, on these roads): RS-232 at 115200 on
#       a port that stays, RS-232 at 19200, USB serial (real time, paced ptys, worst of 2 runs),
#       HID (the sim platform's virtual clock); and, for reference, from its return on line
# Prints ratios; exits 1 when a target is missed.
#   bench/perf_table.sh
# BUILD is build-bench, or $PLOVANT03_BENCH_BUILD when set. Needs lrzsz (sx, rx) for (c).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${PLOVANT03_BENCH_BUILD:-$root/build-bench}
gen=Ninja
command -v ninja >/dev/null 2>&1 || gen="Unix Makefiles"
(cd "$root" && cmake --preset bench -B "$build" -G "$gen" >/dev/null)
cmake --build "$build" --target pty_perf make_firmware mocf_timing campaign return_sim >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin="$build/bench"
value() { awk -F= -v k="$1" '$1 == k { print $2 }' "$2"; }

"$bin/make_firmware" "$work/fw1.moc" 1 >/dev/null
"$bin/make_firmware" "$work/fw16.moc" 16 >/dev/null
"$bin/make_firmware" "$work/fw64.moc" 64 >/dev/null
bytes1=$(stat -c %s "$work/fw1.moc")
bytes16=$(stat -c %s "$work/fw16.moc")

echo "(a, b) 1 MiB at 115200 baud over a pty ..." >&2
mkdir -p "$work/a"
"$bin/pty_perf" flash "$work/fw1.moc" 115200 "$work/a" >"$work/a.txt"
echo "(h) the same, one block acknowledged 2.1 s late ..." >&2
mkdir -p "$work/h"
"$bin/pty_perf" flash "$work/fw1.moc" 115200 "$work/h" 2100 >"$work/h.txt"
echo "(c) the same with lrzsz ..." >&2
mkdir -p "$work/c"
if command -v sx >/dev/null && command -v rx >/dev/null; then
  "$bin/pty_perf" lrzsz "$work/fw1.moc" 115200 "$work/c" >"$work/c.txt"
else
  echo "result=-1" >"$work/c.txt"
fi
echo "(d) SHA-1 ..." >&2
cat "$work/fw64.moc" >/dev/null
best_ns=""
for _ in 1 2 3 4 5; do
  t0=$(date +%s%N)
  sha1sum "$work/fw64.moc" >/dev/null
  t1=$(date +%s%N)
  d=$((t1 - t0))
  if [ -z "$best_ns" ] || [ "$d" -lt "$best_ns" ]; then best_ns=$d; fi
done
"$bin/mocf_timing" "$work/fw64.moc" 5 | tr ' ' '=' >"$work/d.txt"
echo "(e) 16 MiB, unpaced ..." >&2
mkdir -p "$work/e"
"$bin/pty_perf" flash "$work/fw16.moc" 0 "$work/e" >"$work/e.txt"
echo "(g) 16 devices at once, 1 MiB each at 115200 baud ..." >&2
mkdir -p "$work/g"
"$bin/pty_perf" fleet "$work/fw1.moc" 115200 "$work/g" 16 >"$work/g.txt"
echo "(i) the return after the reboot, each road ..." >&2
mkdir -p "$work/i"
for road in rs232 rs232-19200 usb-serial; do
  for type in 3 5; do
    "$bin/pty_perf" return "$road" "$type" "$work/i" 2 >"$work/i-$road-$type.txt"
  done
done
"$bin/return_sim" "$work/i" >"$work/i-sim.txt"
# One line per road and flash type: name, result ok, stored ok, answer to return, back to return.
{
  for road in rs232 rs232-19200 usb-serial; do
    for type in 3 5; do
      f="$work/i-$road-$type.txt"
      runs=$(value runs "$f")
      echo "$road $type $([ "$(value results_ok "$f")" = "$runs" ] && echo 1 || echo 0)" \
        "$([ "$(value stored_ok "$f")" = "$runs" ] && echo 1 || echo 0)" \
        "$(value answer_to_return_ms "$f") $(value back_to_return_ms "$f")"
    done
  done
  for type in 3 5; do
    f="$work/i-sim.txt"
    echo "hid $type $([ "$(value "hid_ft${type}_result" "$f")" = 0 ] && echo 1 || echo 0)" \
      "$(value "hid_ft${type}_stored" "$f") $(value "hid_ft${type}_answer_to_return_ms" "$f")" \
      "$(value "hid_ft${type}_back_to_return_ms" "$f")"
  done
} >"$work/i.txt"
echo "(f) the fault campaign ..." >&2
(cd "$work" && TMPDIR="$work" "$bin/campaign" 2000 1 >"$work/f.txt") || true

awk -v bytes1="$bytes1" -v bytes16="$bytes16" -v sumns="$best_ns" \
  -v a_res="$(value result "$work/a.txt")" -v a_ok="$(value stored "$work/a.txt")" \
  -v a_ms="$(value transfer_ms "$work/a.txt")" -v a_wall="$(value flash_wall_ms "$work/a.txt")" \
  -v a_cpu="$(value flash_cpu_ms "$work/a.txt")" \
  -v c_res="$(value result "$work/c.txt")" -v c_ok="$(value stored "$work/c.txt")" \
  -v c_ms="$(value transfer_ms "$work/c.txt")" \
  -v d_sha="$(value sha1_seconds "$work/d.txt")" -v d_gfv="$(value getfileversion_seconds "$work/d.txt")" \
  -v e_res="$(value result "$work/e.txt")" -v e_ok="$(value stored "$work/e.txt")" \
  -v e_rss="$(value maxrss_kb "$work/e.txt")" \
  -v g_n="$(value devices "$work/g.txt")" -v g_res="$(value results_ok "$work/g.txt")" \
  -v g_ok="$(value stored_ok "$work/g.txt")" -v g_ms="$(value max_transfer_ms "$work/g.txt")" \
  -v g_wall="$(value wall_ms "$work/g.txt")" -v g_cpu="$(value cpu_ms "$work/g.txt")" \
  -v g_rss="$(value maxrss_kb "$work/g.txt")" \
  -v f_runs="$(value runs "$work/f.txt")" -v f_wall="$(value wall_ms_total "$work/f.txt")" \
  -v f_virt="$(value virtual_ms_total "$work/f.txt")" -v f_viol="$(value violations "$work/f.txt")" \
  -v h_res="$(value result "$work/h.txt")" -v h_ok="$(value stored "$work/h.txt")" \
  -v h_ms="$(value transfer_ms "$work/h.txt")" -v h_cost="$(value late_cost_ms "$work/h.txt")" \
  -v i_file="$work/i.txt" '
  function row(name, ratio, target, ok) {
    printf "| %-58s | %9s | %-16s | %-4s |\n", name, ratio, target, ok ? "yes" : "NO"
    if (!ok) missed = 1
  }
  BEGIN {
    print "| measure | ratio | target | met |"
    print "|---|---|---|---|"
    limit = bytes1 * 10 / 115200 * 1000
    ra = a_ms / limit
    row("(a) transfer time / line limit, 1 MiB at 115200 8N1", sprintf("%.4f", ra), "<= 1.03",
        a_res == 0 && a_ok == 1 && ra <= 1.03)
    rb = a_cpu / a_wall
    row("(b) CPU time / wall time of the flashing process", sprintf("%.4f", rb), "< 0.05", a_res == 0 && rb < 0.05)
    if (c_res == -1) {
      print "| (c) ours / lrzsz sx -k to rx | (lrzsz not installed) | <= 1.00 | NO |"; missed = 1
    } else {
      rc = a_ms / c_ms
      row("(c) our transfer time / lrzsz sx -k to rx, same pacing", sprintf("%.4f", rc), "<= 1.00",
          c_res == 0 && c_ok == 1 && rc <= 1.0)
      row("    lrzsz transfer time / line limit (for reference)", sprintf("%.4f", c_ms / limit), "-", 1)
    }
    sum = sumns / 1e9
    row("(d) CSha1 / sha1sum throughput, 64 MiB", sprintf("%.3f", sum / d_sha), ">= 0.80", sum / d_sha >= 0.80)
    row("    GetFileVersion / sha1sum time, 64 MiB", sprintf("%.3f", d_gfv / sum), "<= 1.10", d_gfv / sum <= 1.10)
    re = e_rss * 1024 / (bytes16 + 4 * 1048576)
    row("(e) peak RSS / (file size + 4 MiB), 16 MiB flash", sprintf("%.3f", re), "<= 1.00",
        e_res == 0 && e_ok == 1 && re <= 1.0)
    row("    peak RSS / file size", sprintf("%.3f", e_rss * 1024 / bytes16), "-", 1)
    g_all = g_n > 0 && g_res == g_n && g_ok == g_n
    rg = g_ms / limit
    row(sprintf("(g) slowest transfer / line limit, %d devices at once", g_n), sprintf("%.4f", rg), "<= 1.03",
        g_all && rg <= 1.03)
    row("    CPU time / wall time, the same run", sprintf("%.4f", g_cpu / g_wall), "< 0.05",
        g_all && g_cpu / g_wall < 0.05)
    rgm = g_rss * 1024 / (bytes1 + 4 * 1048576 + g_n * 1048576)
    row("    peak RSS / (file + 4 MiB + 1 MiB a device), the same run", sprintf("%.3f", rgm), "<= 1.00",
        g_all && rgm <= 1.0)
    row(sprintf("(f) campaign: real seconds per 1000 runs (%d runs)", f_runs),
        sprintf("%.2f", f_wall / 1e3 / f_runs * 1000), "-", f_viol == 0)
    row("    campaign: virtual time / real time", sprintf("%.0f", f_virt / f_wall), "-", f_viol == 0)
    recovery = 500 + 1029 * 10 / 115200 * 1000
    rh = h_cost / (2100 + recovery)
    row("(h) late-ACK cost / (its 2.1 s + one recovery), 1 MiB", sprintf("%.3f", rh), "<= 1.00",
        h_res == 0 && h_ok == 1 && h_cost != "" && h_cost >= 0 && rh <= 1.0)
    row("    late-ACK run: transfer time / that of (a)", sprintf("%.4f", h_ms / a_ms), "-", 1)
    # The close delay spent after the answer: none on these roads (a corded device found back
    # is let go at once), so nothing is taken off.
    close_after_answer = 0
    split("rs232:RS-232 at 115200 (port stays)|rs232-19200:RS-232 at 19200|usb-serial:USB serial|hid:HID (virtual clock)",
          names, "|")
    for (k in names) { split(names[k], kv, ":"); label[kv[1]] = kv[2] }
    while ((getline line < i_file) > 0) {
      split(line, f, " ")
      ok = f[3] == 1 && f[4] == 1 && f[5] != "" && f[5] >= 0
      ri = (f[5] - close_after_answer) / 1000
      row(sprintf("(i) answer to return less close delay, %s, type %s", label[f[1]], f[2]),
          sprintf("%.3f s", ri), "<= 0.3 s", ok && ri <= 0.3)
      row(sprintf("    from its return on line, the same"), sprintf("%.3f s", f[6] / 1000), "-", 1)
    }
    exit missed
  }'
