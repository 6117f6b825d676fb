#!/usr/bin/env python3
"""Roofline estimate of kernel launches from the emulated device's counters.

Run a program with EMUCUDA_COUNTERS=1 and feed its standard error to this script. For each
launch it gives the time a GPU would need at best, bounded by DRAM bytes, tensor-core flops and
issued thread-instructions, and which bound holds. DRAM bytes are the distinct 32-byte sectors
the launch touched: with perfect reuse across blocks (every sector once) and, in brackets, with
no reuse across blocks.
"""
import argparse
import re
import sys

# Public figures of an 8.0 GPU (108 multiprocessors at 1.41 GHz): DRAM bandwidth, dense fp16
# tensor throughput, thread-instructions issued per second (4 schedulers x 32 lanes x clock x
# multiprocessors). Other GPUs: give their figures on the command line.
DEFAULTS = dict(bandwidth=1.5e12, tensor_flops=312e12, thread_instructions=19.5e12)
SECTOR = 32
LINE = re.compile(r"emucuda: counters kernel=(?P<kernel>.*?) grid=(?P<rest>\S+ .*)$")


def parse(line):
    match = LINE.search(line)
    if not match:
        return None
    fields = dict(item.split("=", 1) for item in ("grid=" + match.group("rest")).split())
    record = {key: (int(value) if value.isdigit() else value) for key, value in fields.items()}
    record["kernel"] = match.group("kernel")
    return record


def estimate(record, gpu):
    ideal_bytes = (record["sectors_read_distinct"] + record["sectors_written_distinct"]) * SECTOR
    block_bytes = (record["sectors_read_per_block"] + record["sectors_written_per_block"]) * SECTOR
    bounds = {
        "memory": ideal_bytes / gpu["bandwidth"],
        "tensor": record["mma_flops"] / gpu["tensor_flops"],
        "issue": record["instructions"] / gpu["thread_instructions"],
    }
    bound = max(bounds, key=bounds.get)
    time = bounds[bound]
    return dict(ideal_bytes=ideal_bytes, block_bytes=block_bytes, time=time, bound=bound,
                bandwidth_fraction=bounds["memory"] / time if time else 0.0, **bounds)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name, value in DEFAULTS.items():
        parser.add_argument("--" + name.replace("_", "-"), type=float, default=value,
                            help=f"per second (default {value:g}, an 8.0 GPU)")
    parser.add_argument("input", nargs="?", type=argparse.FileType("r"), default=sys.stdin)
    args = parser.parse_args()
    gpu = {name: getattr(args, name) for name in DEFAULTS}
    for line in args.input:
        record = parse(line)
        if record is None:
            continue
        e = estimate(record, gpu)
        print(f"{record['kernel'][:100]}\n"
              f"  grid {record['grid']} block {record['block']}: {record['instructions']} thread-instructions, "
              f"{record['mma_flops']} mma flops, DRAM {e['ideal_bytes']} B ({e['block_bytes']} B without reuse)\n"
              f"  {e['time'] * 1e6:.2f} us, {e['bound']}-bound, "
              f"{e['bandwidth_fraction']:.2f} of DRAM bandwidth")


if __name__ == "__main__":
    main()
