#!/usr/bin/env python3
"""Runs hc_host against a listening local port and a closed one, in a temporary
directory, and checks the events, the fail-open change and the state file it leaves."""
import socket
import subprocess
import sys
import tempfile


def main(host_binary):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    open_port = listener.getsockname()[1]
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    closed_port = probe.getsockname()[1]
    probe.close()  # nobody listens there now

    with tempfile.TemporaryDirectory() as work:
        run = subprocess.run(
            [host_binary, "-i", "1", "-n", "4", "-t", "1000",
             f"127.0.0.1:{open_port}", f"127.0.0.1:{closed_port}"],
            cwd=work, capture_output=True, text=True, timeout=50)
        out = run.stdout
        print(out)
        print(run.stderr, file=sys.stderr)
        assert run.returncode == 0, run.returncode
        assert f'event: DISCONNECTED "127.0.0.1:{closed_port}: Connection refused"' in out, out
        assert out.count("event:") == 1, out
        assert f"fail-open ON: 127.0.0.1:{closed_port}" in out, out
        assert f"127.0.0.1:{open_port}" not in out.replace(f"127.0.0.1:{closed_port}", ""), out
        assert "Turn ON Fail-Open mode" in run.stderr, run.stderr
        with open(f"{work}/health_state", "rb") as f:
            # category 0 disconnected; the word is the one at exit (service 1 fail-open)
            assert f.read() == bytes([2, 0, 0, 0, 2, 0, 2, 0, 0, 0])
    listener.close()


if __name__ == "__main__":
    main(sys.argv[1])
