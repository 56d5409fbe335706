#!/usr/bin/env python3
"""Ratios of the TLS engine's bulk rates to libcrypto's in one run of bench/tls_bench.

    tls_bench --benchmark_filter='BM_(Read|Write|Evp)' --benchmark_repetitions=30 \
      --benchmark_min_time=0.05 --benchmark_enable_random_interleaving=true \
      --benchmark_out=run.json --benchmark_out_format=json
    scripts/tls_bench_ratios.py run.json

Each benchmark's rate is the best over its repetitions of "median_Bps" (the bytes of one
timed step over the median step's time; pass another counter, e.g. bytes_per_second, as
the second argument). Short, many, interleaved repetitions let the engine and the
references share the machine's changing conditions.
"""
import collections
import json
import sys


def main():
    run = json.load(open(sys.argv[1]))
    key = sys.argv[2] if len(sys.argv) > 2 else "median_Bps"
    best = collections.defaultdict(float)
    for b in run["benchmarks"]:
        if b.get("run_type") != "iteration" or key not in b:
            continue
        name = b.get("run_name", b["name"]).replace("/manual_time", "")
        best[name] = max(best[name], b[key])
    for name in sorted(best):
        print(f"{name:30s} {best[name] / 1e9:7.3f} GB/s")

    def ratio(a, b):
        return best[a] / best[b] if best.get(a) and best.get(b) else float("nan")

    # BM_Evp/<cipher>/<kind>/<direction>: kind 0 bare in place (openssl speed -evp),
    # 1 one AEAD operation per record, 2 bare out of place; direction 0 encrypt, 1 decrypt.
    for label, suite, c in (("AES-128-GCM", 4865, 0), ("ChaCha20-Poly1305", 4867, 1)):
        read, feed, write = f"BM_Read/{suite}/0/16384", f"BM_Read/{suite}/1/16384", f"BM_Write/{suite}"
        bare, bare_dec = f"BM_Evp/{c}/0/0", f"BM_Evp/{c}/0/1"
        rec_enc, rec_dec = f"BM_Evp/{c}/1/0", f"BM_Evp/{c}/1/1"
        print(f"{label}:")
        print(f"  of the bare loop (openssl speed -evp): read {ratio(read, bare):.3f}, via Feed "
              f"{ratio(feed, bare):.3f}, write {ratio(write, bare):.3f}; read into 8 KiB "
              f"{ratio(f'BM_Read/{suite}/0/8192', bare):.3f}, into 32 KiB {ratio(f'BM_Read/{suite}/0/32768', bare):.3f}")
        print(f"  of the bare decrypt loop: read {ratio(read, bare_dec):.3f}; out of place: "
              f"{ratio(read, f'BM_Evp/{c}/2/1'):.3f}")
        print(f"  of one EVP operation per record: read {ratio(read, rec_dec):.3f}, write {ratio(write, rec_enc):.3f}")
        print(f"  libcrypto's per-record loop of its bare loop: decrypt {ratio(rec_dec, bare_dec):.3f}, "
              f"encrypt {ratio(rec_enc, bare):.3f}")


if __name__ == "__main__":
    main()
