#!/usr/bin/env python3
"""Runs the benchmark commands side by side and prints one table of figures and ratios.

Called by bench/run with the work folder prepared (build, corpus, databases, file lists).
Every command runs once to warm up and then RUNS times; the table shows medians of the
wall time (a monotonic clock around the whole process) and of the peak resident memory of
the process (from the kernel's accounting of the finished child).
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

FILTERS = ["exe", "dll", "vbs", "bat", "jar", "js", "docx", "xlsx", "doc", "xls", "tmp", "bin"]


def run_once(argv, env=None):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_maxrss / 1024.0, out.decode("utf-8", "replace"), proc.returncode


def summary(results):
    walls = [r[0] for r in results]
    return {"wall": statistics.median(walls), "min": min(walls), "max": max(walls),
            "peak": statistics.median(r[1] for r in results), "outs": [r[2] for r in results]}


def measure(argv, runs, env=None):
    run_once(argv, env)
    return summary([run_once(argv, env) for _ in range(runs)])


def wall_of(result):
    return result[0]


def scan_time_of(result):
    return figure([result[2]], "Scan time")


def window_time_of(result):
    return window_figure([result[2]])


# Pairs a figure is set against its peer with: an even number, so that each side runs first
# as often as second.
PAIRS = 4


def side_by_side(argv_a, argv_b, runs, env=None, fig_a=wall_of, fig_b=wall_of):
    """Runs A and B in turn after a warm-up run of each, every pair in the other order than
    the one before (A B, B A, ...): a drift of the machine's speed hits both alike, and so
    does what the first of two runs in a row pays (on a 15-core machine, the first of two
    identical sub-second scans took some 4% longer). Returns both sides as measure() does
    and the median of the pairwise ratios of their figures (wall time unless fig_a and fig_b
    read another from a result)."""
    run_once(argv_a, env)
    run_once(argv_b, env)
    sides = ([], [])
    ratios = []
    for i in range(runs):
        got = [None, None]
        for k in ((0, 1) if i % 2 == 0 else (1, 0)):
            got[k] = run_once((argv_a, argv_b)[k], env)
            sides[k].append(got[k])
        a, b = fig_a(got[0]), fig_b(got[1])
        ratios.append(a / b if b else float("nan"))
    return summary(sides[0]), summary(sides[1]), statistics.median(ratios)


def paired(argv_a, argv_b, runs):
    """The median of the pairwise ratios of A's and B's own "Scan time" figures."""
    # One pair of sub-second scans says little: a single ratio moved by 7-15% between runs.
    return side_by_side(argv_a, argv_b, max(runs, PAIRS), fig_a=scan_time_of, fig_b=scan_time_of)[2]


def figure(outs, label):
    values = []
    for out in outs:
        m = re.search(r"^%s: ([0-9.]+)" % re.escape(label), out, re.M)
        if m:
            values.append(float(m.group(1)))
    return statistics.median(values) if values else float("nan")


def window_figure(outs):
    values = []
    for out in outs:
        m = re.search(r"^scanFolder ([0-9.]+) s", out, re.M)
        if m:
            values.append(float(m.group(1)))
    return statistics.median(values) if values else float("nan")


def find_md5sum(tree):
    names = " -o ".join("-iname '*.%s'" % f for f in FILTERS)
    return ["sh", "-c", "find '%s' -type f \\( %s \\) -size -33554432c -print0 | xargs -0 md5sum > /dev/null" % (tree, names)]


def quarantine_pairs(work, scan, make_db, runs):
    """1,000 found files of 64 KiB: brevald-scan --quarantine against the same scan followed
    by deleting the files, as a removal was before the quarantine. The tree is made again
    and flushed to disk before every run (not timed), the store emptied; pairs alternate
    their order. Returns the medians of either side and of the pairwise ratios."""
    import shutil
    base = os.path.join(work, "quarantine-bench")
    orig, tree = os.path.join(base, "orig"), os.path.join(base, "tree")
    data = os.path.join(base, "home", "data")
    app = os.path.join(data, "brevald")  # the first application folder candidate
    db = os.path.join(base, "sigs.db")
    if not os.path.exists(os.path.join(base, "done")):
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(orig)
        import hashlib
        with open(os.path.join(base, "sigs.txt"), "w") as sigs:
            for i in range(1000):
                content = os.urandom(65536)
                with open(os.path.join(orig, "f%04d.exe" % i), "wb") as f:
                    f.write(content)
                sigs.write("%s Bench.Threat\n" % hashlib.md5(content).hexdigest())
        subprocess.run([make_db, os.path.join(base, "sigs.txt"), db], check=True, stdout=subprocess.DEVNULL)
        open(os.path.join(base, "done"), "w").close()
    os.makedirs(os.path.join(app, "config"), exist_ok=True)
    env = dict(os.environ, HOME=os.path.join(base, "home"), XDG_DATA_HOME=data)
    ours = [scan, "--no-cache", "--no-summary", "--quarantine", "--database", db, tree]
    peer = ["sh", "-c", '"$0" --no-cache --no-summary --database "$1" "$2" > /dev/null; find "$2" -type f -delete',
            scan, db, tree]

    def fresh():
        shutil.rmtree(tree, ignore_errors=True)
        shutil.rmtree(os.path.join(app, "quarantine"), ignore_errors=True)
        shutil.copytree(orig, tree)
        os.sync()

    sides, ratios = ([], []), []
    for i in range(max(runs, PAIRS) + 1):
        got = [None, None]
        for k in ((0, 1) if i % 2 == 0 else (1, 0)):
            fresh()
            got[k] = run_once((ours, peer)[k], env)
            if i > 0:  # the first pair warms up
                sides[k].append(got[k])
        if i > 0:
            ratios.append(got[0][0] / got[1][0] if got[1][0] else float("nan"))
    found = sum(1 for l in got[0][2].splitlines() if l.endswith(": quarantined"))
    fresh()
    shutil.rmtree(tree, ignore_errors=True)
    return summary(sides[0]), summary(sides[1]), statistics.median(ratios), found


def watch_figures(work, runs):
    """The real-time watch of a sandboxed Downloads folder of 5,000 and of 20,000 files
    (watch_bench): switching it on, one arriving file, one listed file written to, the
    folder's listing alone, and the warnings written. Medians of the runs, per folder size."""
    bench = os.path.join(work, "build", "tests", "watch_bench")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    pattern = re.compile(r"^watch on ([0-9.]+) s files (\d+); new file ([0-9.]+) s; changed file ([0-9.]+) s; "
                         r"listing ([0-9.]+) s; warnings (\d+)", re.M)
    figures = {}
    for files in (5000, 20000):
        got = []
        for _ in range(max(runs, 3)):
            m = pattern.search(run_once([bench, "--files", str(files)], env)[2])
            if m:
                got.append([float(x) for x in m.groups()])
        if not got:
            figures[files] = {k: float("nan") for k in ("on", "new", "changed", "listing", "warnings")}
            continue
        med = lambda i: statistics.median(g[i] for g in got)
        figures[files] = {"on": med(0), "new": med(2), "changed": med(3), "listing": med(4), "warnings": med(5)}
    return figures


def version(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True).stdout.splitlines()[0].strip()
    except Exception:
        return "?"


def writeback_window():
    """Seconds a file's times must lie back before a scan remembers its verdict (as
    VerdictCache::writebackWindowNs reads it); None when the kernel's flusher is off."""
    def centisecs(name, fallback):
        try:
            with open("/proc/sys/vm/" + name) as f:
                value = int(f.read().strip())
            return value if value >= 0 else fallback
        except (OSError, ValueError):
            return fallback
    interval = centisecs("dirty_writeback_centisecs", 500)
    if interval == 0:
        return None
    return max(60.0, (centisecs("dirty_expire_centisecs", 3000) + interval) / 100.0)


def wait_until_settled(tree):
    """A re-scan answers from the memory only for files older than the writeback window:
    waits until the newest time in the tree is that old (a corpus made just now)."""
    window = writeback_window()
    if window is None:
        print("  (the kernel's flusher is off: nothing is remembered, re-scans read everything)")
        return
    newest = 0.0
    for folder, _, names in os.walk(tree):
        for name in names:
            st = os.lstat(os.path.join(folder, name))
            newest = max(newest, st.st_mtime, st.st_ctime)
    wait = newest + window + 1 - time.time()
    if wait > 0:
        print("  (waiting %.0f s until the corpus is older than the writeback window of %.0f s)" % (wait, window),
              flush=True)
        time.sleep(wait)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--work", required=True)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--clamscan-trees", action="store_true")
    p.add_argument("--only-quarantine", action="store_true")
    p.add_argument("--only-watch", action="store_true")
    a = p.parse_args()
    W = a.work
    app = os.path.join(W, "build", "appdir")
    scan = os.path.join(app, "brevald-scan")
    make_db = os.path.join(W, "build", "bin", "make-signature-db")
    if a.only_quarantine:
        q_ours, q_peer, q_ratio, q_found = quarantine_pairs(W, scan, make_db, a.runs)
        print("1,000 found files of 64 KiB: brevald-scan --quarantine %.3f s, scan then delete %.3f s, "
              "ratio %.2f (target <= 2.00), %d quarantined" % (q_ours["wall"], q_peer["wall"], q_ratio, q_found))
        return
    if a.only_watch:
        for files, f in sorted(watch_figures(W, a.runs).items()):
            print("real-time watch, %d files: on %.3f s, new file %.2f ms (listing %.2f ms), changed file %.3f ms, "
                  "%d warnings" % (files, f["on"], f["new"] * 1e3, f["listing"] * 1e3, f["changed"] * 1e3,
                                   f["warnings"]))
        return
    corpus = os.path.join(W, "corpus")
    db = os.path.join(W, "db")
    small, large, match = (os.path.join(corpus, t) for t in ("small", "large", "match"))
    cores = os.cpu_count()
    R = a.runs
    rows = []

    def add(name, value, unit, target=""):
        rows.append((name, value, unit, target))
        print("  %-62s %10s %-4s %s" % (name, ("%.3f" % value) if isinstance(value, float) else value, unit, target),
              flush=True)

    def bscan_argv(tree, sigs, threads=None):
        argv = [scan, "--no-cache", "--database", os.path.join(db, "sigs-%s.db" % sigs)]
        if threads:
            argv += ["--threads", str(threads)]
        return argv + [tree]

    print("Peers: %s; %s; %s" % (version(["md5deep", "-v"]), version(["clamscan", "--version"]),
                                  version(["md5sum", "--version"])))
    print("Cores: %d; runs per figure: %d (medians)" % (cores, R))
    print()
    res = {}
    # Each figure set against a peer comes from runs of the two side by side, at least PAIRS
    # pairs even with --quick: these processes last from a fifth of a second to two seconds,
    # and one run of either side drifts by 10-20%.
    P = max(R, PAIRS)
    ratio = {}
    for tree, tname in ((small, "small"), (large, "large")):
        lst = os.path.join(W, "%s.list" % tname)
        for sigs in ("10k", "1m"):
            md5deep = ["md5deep", "-m", os.path.join(corpus, "sigs-%s.md5" % sigs), "-f", lst]
            res[tname, "all", sigs], res[tname, "md5deep", sigs], ratio[tname, "md5deep", sigs] = \
                side_by_side(bscan_argv(tree, sigs), md5deep, P)
        res[tname, "one", "10k"], res[tname, "md5sum"], ratio[tname, "md5sum"] = \
            side_by_side(bscan_argv(tree, "10k", 1), find_md5sum(tree), P)
        res[tname, "one", "1m"] = measure(bscan_argv(tree, "1m", 1), R)
        files = figure(res[tname, "all", "10k"]["outs"], "Files scanned")
        print("%s tree: %d files judged" % (tname, files))
        for key, label in (((tname, "all", "10k"), "brevald-scan, all cores, 10,000 signatures"),
                           ((tname, "one", "10k"), "brevald-scan --threads 1, 10,000 signatures"),
                           ((tname, "all", "1m"), "brevald-scan, all cores, 1,000,000 signatures"),
                           ((tname, "one", "1m"), "brevald-scan --threads 1, 1,000,000 signatures"),
                           ((tname, "md5deep", "10k"), "md5deep -m, default threads, 10,000 hashes"),
                           ((tname, "md5deep", "1m"), "md5deep -m, default threads, 1,000,000 hashes"),
                           ((tname, "md5sum"), "find | xargs md5sum")):
            r = res[key]
            add("%s  wall" % label, r["wall"], "s", "(min %.3f max %.3f, peak %.0f MiB)" % (r["min"], r["max"], r["peak"]))
        print()

    # Loading a million signatures against clamscan loading the same as an .hdb.
    empty = os.path.join(corpus, "empty.bin")
    load_ours = measure([scan, "--no-cache", "--database", os.path.join(db, "sigs-1m.db"), empty], R)
    load_clam = measure(["clamscan", "--no-summary", "-d", os.path.join(corpus, "sigs-1m.hdb"), empty], R)
    load_10k = measure([scan, "--no-cache", "--database", os.path.join(db, "sigs-10k.db"), empty], R)
    add("load 1,000,000: brevald-scan (open, statement, index)  wall", load_ours["wall"], "s", "peak %.0f MiB" % load_ours["peak"])
    add("load 1,000,000: clamscan -d sigs.hdb  wall", load_clam["wall"], "s", "peak %.0f MiB" % load_clam["peak"])
    print()

    # The window's folder scan, offscreen, on the small tree.
    bench = os.path.join(W, "build", "tests", "scanfolder_bench")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    win, _, ratio["window", "md5sum"] = side_by_side([bench, "--database", os.path.join(db, "sigs-10k.db"), small],
                                                     find_md5sum(small), P, env, fig_a=window_time_of)
    win_scan = window_figure(win["outs"])
    add("window scanFolder, small tree, 10,000 signatures", win_scan, "s", "(process wall %.3f)" % win["wall"])
    win_one, md5sum_one, ratio["window one", "md5sum one"] = side_by_side(
        ["taskset", "-c", "0", bench, "--database", os.path.join(db, "sigs-10k.db"), small],
        ["taskset", "-c", "0"] + find_md5sum(small), P, env, fig_a=window_time_of)
    win_scan_one = window_figure(win_one["outs"])
    add("window scanFolder, small tree, taskset -c 0", win_scan_one, "s", "(process wall %.3f)" % win_one["wall"])
    # The window against the console scanner, the same walk on the same cores: the window
    # keeps its memory of verdicts (fresh in each run's sandbox), the console runs without.
    win_con = {}
    for cpus in (None, "0-3"):
        pin = ["taskset", "-c", cpus] if cpus else []
        w, c, ratio["window", "console", cpus] = side_by_side(
            pin + [bench, "--database", os.path.join(db, "sigs-10k.db"), small], pin + bscan_argv(small, "10k"), P, env,
            fig_a=window_time_of, fig_b=scan_time_of)
        win_con[cpus] = (window_figure(w["outs"]), figure(c["outs"], "Scan time"))
        add("window scanFolder / brevald-scan Scan time, small tree, %s" % (("taskset -c " + cpus) if cpus else "all cores"),
            win_con[cpus][0], "s", "(console %.3f s)" % win_con[cpus][1])
    # The window's finds do not depend on how many threads digest.
    win_seq = run_once([bench, "--database", os.path.join(db, "sigs-10k.db"), small], dict(env, BREVALD_SCAN_THREADS="1"))[2]
    win_counts = lambda out: re.findall(r"files (\S+) threats (\d+)", out)
    win_same = bool(win_counts(win_seq)) and all(win_counts(out) == win_counts(win_seq) for out in win["outs"] + win_one["outs"])
    add("find | xargs md5sum, small tree, taskset -c 0  wall", md5sum_one["wall"], "s")

    # Cost of matches: 10,000 files that all match against the same files matching none.
    m_one, n_one, ratio["matches", "none"] = side_by_side(
        [scan, "--no-cache", "--threads", "1", "--no-summary", "--database", os.path.join(db, "sigs-match.db"), match],
        [scan, "--no-cache", "--threads", "1", "--no-summary", "--database", os.path.join(db, "sigs-nomatch.db"), match], P)
    m_win, n_win, ratio["window matches", "none"] = side_by_side(
        [bench, "--database", os.path.join(db, "sigs-match.db"), match],
        [bench, "--database", os.path.join(db, "sigs-nomatch.db"), match], P, env,
        fig_a=window_time_of, fig_b=window_time_of)
    add("10,000 matching files: brevald-scan --threads 1", m_one["wall"], "s")
    add("10,000 files matching none: brevald-scan --threads 1", n_one["wall"], "s")
    add("10,000 matching files: window scanFolder", window_figure(m_win["outs"]), "s")
    add("10,000 files matching none: window scanFolder", window_figure(n_win["outs"]), "s")
    q_ours, q_peer, q_ratio, q_found = quarantine_pairs(W, scan, make_db, P)
    add("1,000 found files of 64 KiB: brevald-scan --quarantine", q_ours["wall"], "s")
    add("1,000 found files of 64 KiB: scan, then find -delete", q_peer["wall"], "s")
    add("1,000 found files of 64 KiB: quarantined", q_found, "")
    print()

    # Re-scans: the memory of clean verdicts lives in the application folder of the build.
    memory = os.path.join(app, "config", "verdicts.cache")
    wait_until_settled(small)

    def forget():
        if os.path.exists(memory):
            os.remove(memory)

    one_core = ["taskset", "-c", "0", scan, "--threads", "1", "--database", os.path.join(db, "sigs-10k.db"), small]
    all_cores = [scan, "--database", os.path.join(db, "sigs-10k.db"), small]
    rescan_ratios, second_all, find_walls = [], [], []
    for _ in range(R):
        forget()
        first = figure([run_once(one_core)[2]], "Scan time")
        second = figure([run_once(one_core)[2]], "Scan time")
        rescan_ratios.append(second / first if first else float("nan"))
        second_all.append(figure([run_once(all_cores)[2]], "Scan time"))
        find_walls.append(run_once(["find", small, "-type", "f", "-printf", "%s %T@ %C@ %i\n"])[0])
    rescan_one = statistics.median(rescan_ratios)
    rescan_all = statistics.median(second_all)
    find_meta = statistics.median(find_walls)
    add("second scan / first, small tree, taskset -c 0 --threads 1", rescan_one, "")
    add("second scan, small tree, all cores (Scan time)", rescan_all, "s")
    add("find -printf '%s %T@ %C@ %i', small tree  wall", find_meta, "s")
    win_re = run_once(["taskset", "-c", "0", bench, "--database", os.path.join(db, "sigs-10k.db"), "--repeat", "2", small], env)
    win_runs = [float(x) for x in re.findall(r"^scanFolder ([0-9.]+) s", win_re[2], re.M)]
    win_rescan = win_runs[1] / win_runs[0] if len(win_runs) == 2 and win_runs[0] else float("nan")
    add("window scanFolder second / first, small tree, taskset -c 0 (one run)", win_rescan, "")
    # Correctness: the finds are the same with and without the memory, first and second time.
    def finds(argv):
        return sorted(l for l in run_once(argv)[2].splitlines() if l.endswith(" FOUND"))
    forget()
    same = all(finds([scan, "--database", os.path.join(db, "sigs-10k.db"), t]) ==
               finds([scan, "--no-cache", "--database", os.path.join(db, "sigs-10k.db"), t]) ==
               finds([scan, "--threads", "1", "--database", os.path.join(db, "sigs-10k.db"), t])
               for t in (small, match))
    add("finds identical with and without the memory", "yes" if same else "NO", "")
    forget()
    print()

    # Ten million signatures: writing the database (and its index beside it), the first load
    # right after that, the loads after, and the per-file cost against 10,000.
    sigs10m = os.path.join(db, "sigs-10m.db")
    for stale in (sigs10m, sigs10m + ".index"):
        if os.path.exists(stale):
            os.remove(stale)
    make_10m = run_once([os.path.join(W, "build", "bin", "make-signature-db"), os.path.join(db, "sigs-10m.txt"), sigs10m])
    add("make-signature-db, 10,000,000 signatures (one run)  wall", make_10m[0], "s", "peak %.0f MiB" % make_10m[1])
    first_10m = run_once([scan, "--no-cache", "--database", sigs10m, empty])
    add("load 10,000,000: first brevald-scan after make-signature-db", first_10m[0], "s", "peak %.0f MiB" % first_10m[1])
    load_10m = measure([scan, "--no-cache", "--database", sigs10m, empty], R)
    add("load 10,000,000: brevald-scan  wall", load_10m["wall"], "s", "peak %.0f MiB" % load_10m["peak"])
    add("load 10,000: brevald-scan (the baseline)  wall", load_10k["wall"], "s", "peak %.0f MiB" % load_10k["peak"])
    per_file_10m = paired([scan, "--no-cache", "--threads", "1", "--database", sigs10m, small],
                          [scan, "--no-cache", "--threads", "1", "--database", os.path.join(db, "sigs-10k.db"), small], R)
    add("scan part 10,000,000 / 10,000, small tree, one thread (paired)", per_file_10m, "")
    print()

    # An update of 1,000,000 new lines through the window's whole path, from a local server.
    # Its commit waits for the disk, whose speed on a shared machine drifts from one run to
    # the next far more than anything the update does: the median of at least three runs.
    update_bin = os.path.join(W, "build", "tests", "update_bench")
    update_s = float("nan")
    if os.path.exists(update_bin):
        update_runs, update_peaks = [], []
        for _ in range(max(R, 3)):
            upd = run_once([update_bin, "--database", os.path.join(db, "sigs-1m.db"), "--lines", "1000000"], env)
            m = re.search(r"^update ([0-9.]+) s", upd[2], re.M)
            update_runs.append(float(m.group(1)) if m else float("nan"))
            update_peaks.append(upd[1])
        update_s = statistics.median(update_runs)
        add("update installing 1,000,000 new lines, end to end (median of %d)" % len(update_runs), update_s, "s",
            "(min %.3f max %.3f, peak %.0f MiB)" % (min(update_runs), max(update_runs), statistics.median(update_peaks)))
    print()

    # Correctness: every configuration finds the same planted files (200 in the small tree,
    # 10 in the large one).
    def found(argv):
        return sorted(l for l in run_once(argv)[2].splitlines() if l.endswith(" FOUND"))
    agree = True
    for t, tname, planted in ((small, "small", 200), (large, "large", 10)):
        reference = None
        for sigs in ("10k", "1m", "10m"):
            base = [scan, "--database", os.path.join(db, "sigs-%s.db" % sigs)]
            forget()
            runs = {"all cores, memory, first": found(base + [t]),
                    "all cores, memory, second": found(base + [t]),
                    "all cores, --no-cache": found(base[:1] + ["--no-cache"] + base[1:] + [t]),
                    "one thread, --no-cache": found(base[:1] + ["--no-cache", "--threads", "1"] + base[1:] + [t]),
                    "one thread, memory": found(base[:1] + ["--threads", "1"] + base[1:] + [t])}
            forget()
            for label, lines in runs.items():
                reference = lines if reference is None else reference
                if lines != reference or len(lines) != planted:
                    agree = False
                    print("  differs: %s tree, %s, %s: %d finds" % (tname, sigs, label, len(lines)))
            wins = [int(x) for x in re.findall(r"threats ([0-9]+)",
                                               run_once([bench, "--database", os.path.join(db, "sigs-%s.db" % sigs),
                                                         "--repeat", "2", t], env)[2])]
            if wins != [planted, planted]:
                agree = False
                print("  differs: %s tree, %s, window: %s threats" % (tname, sigs, wins))
    add("finds identical: window, console, 1/N threads, memory on/off, 10k/1M/10M", "yes" if agree else "NO", "")
    print()

    # The real-time watch of a crowded folder: what a file costs must not grow with the
    # number of files watched (a quadratic switch-on took 13 times as long for 4 times the
    # files); a notification lists the folder once, which grows with it by rule.
    watch = watch_figures(W, R)
    for files in (5000, 20000):
        f = watch[files]
        add("real-time watch on, Downloads of %d files" % files, f["on"], "s", "(%d warnings)" % f["warnings"])
        add("real-time watch, one new file among %d (listing %.2f ms)" % (files, f["listing"] * 1e3), f["new"] * 1e3, "ms")
        add("real-time watch, one listed file written, %d files" % files, f["changed"] * 1e3, "ms")
    print()

    # Hand-off launch: "-q" to a running instance.
    sysroot = os.path.join(W, "sysroot")
    os.makedirs(sysroot, exist_ok=True)
    henv = dict(os.environ, QT_QPA_PLATFORM="offscreen", BREVALD_SYSROOT=sysroot)
    henv.pop("XDG_RUNTIME_DIR", None)
    brevald = os.path.join(app, "brevald")
    socket = os.path.join(sysroot, "run", "user", str(os.geteuid()), "Morvath")
    walls = []
    for i in range(R + 1):
        inst = subprocess.Popen([brevald], env=henv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while not os.path.exists(socket) and time.time() < deadline:
            time.sleep(0.02)
        time.sleep(0.2)
        wall, _, _, _ = run_once([brevald, "-q"], henv)
        inst.wait(timeout=30)
        if i:
            walls.append(wall)
    handoff = statistics.median(walls)
    add("hand-off launch (-q to a running instance)", handoff, "s")
    print()

    # The tree of archives: every member expanded and digested, beside bsdtar -xOf | md5sum
    # of each archive on as many cores, and beside clamscan given the same MD5 signatures.
    arch = os.path.join(W, "archives")
    arch_tree = os.path.join(arch, "tree")
    arch_scan = [scan, "--no-cache", "--no-summary", "--database", os.path.join(db, "archives.db"), arch_tree]
    bsdtar = ["sh", "-c", "find '%s' -type f -print0 | xargs -0 -P %d -n 16 sh -c "
              "'for f; do bsdtar -xOf \"$f\" | md5sum; done' _ > /dev/null" % (arch_tree, cores)]
    clam_arch = ["clamscan", "--no-summary", "-r", "-d", os.path.join(arch, "sigs.hdb"), arch_tree]
    arch_ours, arch_bsdtar, ratio["archives", "bsdtar"] = side_by_side(arch_scan, bsdtar, P)
    arch_clam = measure(clam_arch, 1)
    add("archives: brevald-scan all cores  wall", arch_ours["wall"], "s", "peak %.0f MiB" % arch_ours["peak"])
    add("archives: bsdtar -xOf | md5sum, %d at once  wall" % cores, arch_bsdtar["wall"], "s")
    add("archives: clamscan -r -d sigs.hdb (one run)  wall", arch_clam["wall"], "s", "peak %.0f MiB" % arch_clam["peak"])

    def outermost(out, pattern):
        return {m.group(1).split("//")[0] for m in re.finditer(pattern, out, re.M)}
    arch_same = outermost(arch_ours["outs"][0], r"^(.*): \S+ FOUND$") == \
        outermost(arch_clam["outs"][0], r"^(.*): \S+ FOUND$") != set()
    add("archives: the same files found as clamscan", "yes" if arch_same else "NO", "")
    print()

    if a.clamscan_trees:
        for tree, tname in ((small, "small"), (large, "large")):
            r = run_once(["clamscan", "--no-summary", "-r", "-d", os.path.join(corpus, "sigs-10k.hdb"), tree])
            add("clamscan -r, 10,000 MD5 signatures, %s tree (one run)" % tname, r[0], "s")
        print()

    # The one table: each figure, its peer (where it has one), their ratio and the target.
    print("%-66s %10s %10s %8s  %-9s %s" % ("figure", "ours", "peer", "ratio", "target", ""))
    checks = []

    # ratio, when given, is the median of the pairwise ratios of runs side by side; ours and
    # peer are then the medians of either side's own runs.
    def check(name, ours, peer, limit, smaller=True, ratio=None):
        value = ratio if ratio is not None else ours if peer is None else (ours / peer if peer else float("nan"))
        fmt = lambda v: "-" if v is None else "%.3f" % v
        if limit is None:  # shown beside its peer, without a target of its own
            print("%-66s %10s %10s %8.3f  %-9s" % (name, fmt(ours), fmt(peer), value, "-"), flush=True)
            return
        ok = value <= limit if smaller else value >= limit
        checks.append(ok)
        print("%-66s %10s %10s %8.3f  %s%-7.2f %s" % (name, fmt(ours), fmt(peer), value, "<=" if smaller else ">=", limit,
                                                  "ok" if ok else "MISSED"), flush=True)

    for t in ("small", "large"):
        check("brevald-scan all cores vs md5deep, %s tree, 10,000 (s)" % t, res[t, "all", "10k"]["wall"], res[t, "md5deep", "10k"]["wall"], 1.0,
              ratio=ratio[t, "md5deep", "10k"])
    for t in ("small", "large"):
        check("brevald-scan all cores vs md5deep, %s tree, 1,000,000 (s)" % t, res[t, "all", "1m"]["wall"], res[t, "md5deep", "1m"]["wall"],
              0.5 if t == "small" else None, ratio=ratio[t, "md5deep", "1m"])
    for t in ("small", "large"):
        check("brevald-scan --threads 1 vs find|xargs md5sum, %s tree (s)" % t, res[t, "one", "10k"]["wall"], res[t, "md5sum"]["wall"], 1.0,
              ratio=ratio[t, "md5sum"])
    check("window scanFolder vs find|xargs md5sum, small tree (s)", win_scan, res["small", "md5sum"]["wall"], 0.40,
          ratio=ratio["window", "md5sum"])
    check("window scanFolder vs md5sum, small tree, taskset -c 0 (s)", win_scan_one, md5sum_one["wall"], 1.0,
          ratio=ratio["window one", "md5sum one"])
    for cpus in (None, "0-3"):
        check("window scanFolder vs brevald-scan, small tree, %s (s)" % (("taskset -c " + cpus) if cpus else "all cores"),
              win_con[cpus][0], win_con[cpus][1], 1.15, ratio=ratio["window", "console", cpus])
    check("window files and finds the same on 1 and all threads (1 = yes)", 1.0 if win_same else 0.0, None, 1.0, smaller=False)
    for t in ("small", "large"):
        for threads, label in ((None, "all cores"), (1, "one thread")):
            argv = lambda sigs: [scan, "--no-cache", "--database", os.path.join(db, "sigs-%s.db" % sigs)] + \
                (["--threads", str(threads)] if threads else []) + [os.path.join(corpus, t)]
            check("scan part 1,000,000 / 10,000, %s tree, %s (paired)" % (t, label), paired(argv("1m"), argv("10k"), R), None, 1.05)
    check("load 1,000,000: brevald-scan vs clamscan .hdb, time (s)", load_ours["wall"], load_clam["wall"], 1.0)
    check("load 1,000,000: brevald-scan vs clamscan .hdb, peak (MiB)", load_ours["peak"], load_clam["peak"], 1.1)
    check("10,000 matches vs none, brevald-scan --threads 1 (s)", m_one["wall"], n_one["wall"], 2.0, ratio=ratio["matches", "none"])
    check("1,000 found files of 64 KiB: --quarantine vs scan then delete (s)", q_ours["wall"], q_peer["wall"], 2.0,
          ratio=q_ratio)
    check("10,000 matches vs none, window scanFolder (s)", window_figure(m_win["outs"]), window_figure(n_win["outs"]), 2.0,
          ratio=ratio["window matches", "none"])
    check("large tree peak above the loaded 10,000 (MiB)", res["large", "all", "10k"]["peak"] - load_10k["peak"], None, 64.0)
    check("hand-off launch (-q to a running instance) (s)", handoff, None, 0.5)
    check("real-time watch on, 20,000 files vs 5,000 (s)", watch[20000]["on"], watch[5000]["on"], 6.0)
    check("real-time watch, a listed file written, 20,000 files vs 5,000 (s)", watch[20000]["changed"],
          watch[5000]["changed"], 2.0)
    check("second scan / first, small tree, taskset -c 0 (ratio)", rescan_one, None, 0.20)
    check("window second scan / first, small tree, taskset -c 0 (ratio)", win_rescan, None, 0.20)
    check("second scan all cores vs find -printf metadata (s)", rescan_all, find_meta, 1.5)
    check("load 10,000,000, first run after make-signature-db (s)", first_10m[0], None, 2.5)
    check("load 10,000,000, first run, peak above 10,000 (MiB)", first_10m[1] - load_10k["peak"], None, 250.0)
    check("load 10,000,000 (s)", load_10m["wall"], None, 2.5)
    check("load 10,000,000, peak above 10,000 (MiB)", load_10m["peak"] - load_10k["peak"], None, 250.0)
    check("scan part 10,000,000 / 10,000, small tree, one thread (paired)", per_file_10m, None, 1.05)
    check("make-signature-db 10,000,000 (s)", make_10m[0], None, 60.0)
    check("update of 1,000,000 new lines, end to end (s)", update_s, None, 15.0)
    check("finds identical with and without the memory (1 = yes)", 1.0 if same else 0.0, None, 1.0, smaller=False)
    check("finds identical in every configuration (1 = yes)", 1.0 if agree else 0.0, None, 1.0, smaller=False)
    check("archives: brevald-scan all cores vs bsdtar -xOf | md5sum (s)", arch_ours["wall"], arch_bsdtar["wall"], 1.25,
          ratio=ratio["archives", "bsdtar"])
    check("archives: brevald-scan all cores vs clamscan, same .hdb (s)", arch_ours["wall"], arch_clam["wall"], 0.20)
    check("archives: the same files found as clamscan (1 = yes)", 1.0 if arch_same else 0.0, None, 1.0, smaller=False)
    print()
    print("%d of %d targets met" % (sum(checks), len(checks)))

if __name__ == "__main__":
    main()
