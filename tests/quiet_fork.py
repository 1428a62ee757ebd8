"""os.fork once the process's other threads are asleep.

A thread inside the allocator when the process forks leaves the allocator's
lock held in the child for good where the allocator takes no lock around
fork (AddressSanitizer's does not): the child then hangs at its first
allocation of that size. The tests that fork while threads of their own
wait (inside an effect, queued for a flow, renewing a lease) fork once every
other thread is asleep, as those threads are."""
import os
import threading
import time


def fork_once_quiet(seconds=20):
    me = str(threading.get_native_id())
    deadline = time.monotonic() + seconds
    quiet = 0
    while quiet < 3 and time.monotonic() < deadline:
        states = []
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/stat") as stat:
                    states.append((tid, stat.read().rsplit(")", 1)[1].split()[0]))
            except OSError:
                pass  # the thread ended
        quiet = quiet + 1 if all(state in "SZX" for tid, state in states if tid != me) else 0
        time.sleep(0.005)
    return os.fork()
