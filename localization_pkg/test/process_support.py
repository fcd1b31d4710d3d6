"""What the real-ROS checks share: ending a process group they started."""

import os
import signal
import subprocess


def stop(process, timeout=15.0):
    """SIGINT to the process group, as Ctrl-C sends it; SIGKILL after `timeout` seconds."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGINT)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
