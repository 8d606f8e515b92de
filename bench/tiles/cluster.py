"""The cluster half of the tiler benchmark: kzvwriter.tiles.build on a Dask
LocalCluster of N single-threaded worker processes (on 127.0.0.1), timed
from the call to the renamed archive (the cluster's start is not counted).
Prints one line of JSON; worker_peak_mib is the largest peak resident size of
a worker process. The workers run without Dask's memory limit
(memory_limit=0): each holds the prepared state and the loaded pyramid, and
with the default limit a worker of this machine is restarted mid-build.

    /usr/bin/python3 cluster.py SRC OUT WORKERS MAXZOOM
"""

import json
import resource
import sys
import time

from distributed import Client, LocalCluster

import kzvwriter.tiles


def main():
    src, out, workers, maxzoom = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=":0", silence_logs=40, memory_limit=0) as cluster, Client(cluster) as client:
        start = time.monotonic()
        result = kzvwriter.tiles.build(src, out, maxzoom=maxzoom, client=client, force=True)
        wall = time.monotonic() - start
        peaks = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    print(json.dumps({"workers": workers, "seconds": round(wall, 3), "tiles": result["tiles"],
                      "bytes": result["bytes"], "tasks": result["tasks"],
                      "partition_zoom": result["partition_zoom"],
                      "worker_peak_mib": round(max(peaks.values()) / 1024)}))


if __name__ == "__main__":
    main()
