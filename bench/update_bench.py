#!/usr/bin/env python3
"""Time and peak memory of the update pipeline, side by side with the tools.

Each round runs, on the same 100 MB package served by a local HTTPS server:
  pipeline  -- bench's pellix-update-pipeline: download into a file with no
               name, minisign verification, unpacking, syncing to disk and
               the swap of a bundle (the program's own code, nothing else);
  reference -- `curl` fetching the same package from the same server into a
               file, `minisign -V` of that file, then `tar -xzf` of it into a
               fresh folder (also reported without the fetch, as
               reference_local).
The two alternate round by round, so both see the same machine conditions.
Medians of wall time and of peak resident memory (the process's maxrss, the
reference's largest child) are printed with the pipeline-to-reference ratio,
the installation's time with and without its sync to disk, and the targets:
time within 1.2x, peak memory flat (64 MiB whatever the package's size), the
sync at most 10 % of the installation. `--size-mb 1000` measures a package of
about 1 GiB, just under the program's 1 GiB limit (about 5 GB of free space
needed in the temporary folder).

Usage:
  cmake --preset ci -DPELLIX_BENCH=ON && cmake --build --preset ci --target pellix-update-pipeline
  python3 bench/update_bench.py --build-dir build/ci [--rounds 5] [--size-mb 100] [--json out.json]
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
SERVER = REPO / "tests" / "update" / "https_server.py"
VERSION = "9.9.9"


def make_package(root, size_mb):
    """A bundle of a few incompressible files, so the package is size_mb big."""
    bundle = root / "Bundle"
    (bundle / "bin").mkdir(parents=True)
    (bundle / "share" / "pellix-studio").mkdir(parents=True)
    (bundle / "share" / "pellix-studio" / "bundle").write_text("bench\n")
    # A program that answers the start check as the new version must before it is
    # installed; the shell stops reading at "exit", before the random tail.
    program = bundle / "bin" / "pellix-studio"
    program.write_bytes(f"#!/bin/sh\necho 'pellix-studio {VERSION}'\nexit 0\n".encode() + os.urandom(1 << 20))
    program.chmod(0o755)
    (bundle / "lib").mkdir()
    left = size_mb - 1
    index = 0
    while left > 0:
        chunk = min(left, 16)
        (bundle / "lib" / f"part{index}.bin").write_bytes(os.urandom(chunk << 20))
        left -= chunk
        index += 1
    package = root / "files" / "package.tar.gz"
    package.parent.mkdir()
    with tarfile.open(package, "w:gz", compresslevel=1) as tar:
        tar.add(bundle, arcname="Bundle")
    shutil.rmtree(bundle)
    return package


def run_measured(argv, cwd=None):
    """Runs argv; returns (seconds, peak RSS in KiB, standard output)."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed: {process.stderr.read().decode()}")
    return elapsed, usage.ru_maxrss, output


def fresh_bundle(path):
    if path.exists():
        shutil.rmtree(path)
    (path / "bin").mkdir(parents=True)
    (path / "share" / "pellix-studio").mkdir(parents=True)
    (path / "share" / "pellix-studio" / "bundle").write_text("old\n")
    (path / "bin" / "pellix-studio").write_text("old\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size-mb", type=int, default=100)
    parser.add_argument("--json")
    args = parser.parse_args()
    pipeline = pathlib.Path(args.build_dir).resolve() / "bench" / "pellix-update-pipeline"

    with tempfile.TemporaryDirectory(prefix="pellix-update-bench-") as tmp:
        root = pathlib.Path(tmp)
        package = make_package(root, args.size_mb)
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", root / "k.pub", "-s", root / "k.key"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["minisign", "-S", "-s", root / "k.key", "-m", package, "-x", root / "p.sig",
                        "-t", f"version:{VERSION}"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", root / "key.pem", "-out", root / "cert.pem"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = subprocess.Popen([sys.executable, SERVER, "--cert", root / "cert.pem", "--key", root / "key.pem",
                                   "--root", root / "files"], stdout=subprocess.PIPE)
        try:
            port = int(server.stdout.readline())
            url = f"https://127.0.0.1:{port}/files/package.tar.gz"
            size = package.stat().st_size
            results = {"pipeline": [], "reference": [], "reference_local": [], "stages": []}
            fetched = root / "fetched.tar.gz"
            for _ in range(args.rounds):
                bundle = root / "apps" / "Pellix Studio"
                fresh_bundle(bundle)
                seconds, peak, output = run_measured(
                    [pipeline, url, root / "p.sig", root / "k.pub", root / "cert.pem", bundle, VERSION])
                results["pipeline"].append((seconds, peak))
                results["stages"].append(json.loads(output))
                out = root / "extracted"
                if out.exists():
                    shutil.rmtree(out)
                out.mkdir()
                fetch = run_measured(["curl", "-s", "--cacert", root / "cert.pem", "-o", fetched, url])
                verify = run_measured(["minisign", "-V", "-q", "-p", root / "k.pub", "-x", root / "p.sig",
                                       "-m", fetched])
                extract = run_measured(["tar", "-xzf", fetched, "-C", out])
                steps = (fetch, verify, extract)
                results["reference"].append((sum(s[0] for s in steps), max(s[1] for s in steps)))
                results["reference_local"].append((verify[0] + extract[0], max(verify[1], extract[1])))
        finally:
            server.terminate()
            server.wait()

    def median(name, index):
        return statistics.median(r[index] for r in results[name])

    time_ratio = median("pipeline", 0) / median("reference", 0)
    peak_mib = median("pipeline", 1) / 1024
    limit_mib = 64
    install = statistics.median(s["install"] for s in results["stages"])
    sync = statistics.median(s["sync"] for s in results["stages"])
    summary = {
        "package_mib": round(size / (1 << 20), 1),
        "pipeline_seconds": round(median("pipeline", 0), 3),
        "reference_seconds": round(median("reference", 0), 3),
        "reference_local_seconds": round(median("reference_local", 0), 3),
        "stage_download_seconds": round(statistics.median(s["download"] for s in results["stages"]), 3),
        "stage_verify_seconds": round(statistics.median(s["verify"] for s in results["stages"]), 3),
        "stage_install_seconds": round(install, 3),
        "install_without_sync_seconds": round(install - sync, 3),
        "sync_seconds": round(sync, 3),
        "sync_share": round(sync / install, 3),
        "time_ratio": round(time_ratio, 3),
        "pipeline_peak_mib": round(peak_mib, 1),
        "reference_peak_mib": round(median("reference", 1) / 1024, 1),
        "memory_limit_mib": round(limit_mib, 1),
        "time_target_met": time_ratio <= 1.2,
        "memory_target_met": peak_mib <= limit_mib,
        "sync_target_met": sync <= 0.1 * install,
    }
    for key, value in summary.items():
        print(f"{key:26} {value}")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"summary": summary, "rounds": results}, indent=2))


if __name__ == "__main__":
    main()
