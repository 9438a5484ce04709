"""Plots 2 s of the simulated board's sine channel (subdevice 0, channel 2) from the stream.

    python3 plot_sine.py [HOST [PORT [HTTP_PORT]]] [--save FILE]

Needs matplotlib (Debian: python3-matplotlib) and a server started with --http-port.
"""

from __future__ import annotations

import sys

import matplotlib.pyplot as plt

import morva


def main(argv: list[str]) -> None:
    save = None
    if "--save" in argv:
        at = argv.index("--save")
        save = argv[at + 1]
        del argv[at:at + 2]
    host = argv[0] if argv else "localhost"
    port = int(argv[1]) if len(argv) > 1 else morva.DEFAULT_PORT
    http_port = int(argv[2]) if len(argv) > 2 else morva.DEFAULT_HTTP_PORT

    client = morva.Client(host, port, http_port=http_port)
    samples = client.collect(["0/2"], count=200, range=0, rate=100)  # 2 s at 100 samples/s

    plt.plot(samples.t, samples.values[0])
    plt.xlabel("time since the stream started (s)")
    plt.ylabel(f"subdevice 0, channel 2 ({samples.unit})")
    plt.title(f"{len(samples)} samples at {samples.rate:g}/s")
    if save:
        plt.savefig(save)
    else:
        plt.show()


if __name__ == "__main__":
    main(sys.argv[1:])
