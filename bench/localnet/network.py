"""The namespaces, links and processes of one run of the local network,
and their undoing.

The links: every node's namespace holds one end of a veth pair whose other
end sits, in the run's hub namespace, on a small bridge with a tap device A.
A vde_switch works as a hub on A, and a wirefilter joins that switch to a
second tap B, delaying both ways; B sits on the network's bridge with every
other node's B. A packet between two nodes thus passes two wirefilters, so
each takes half of the one-way delay and half of the jitter. Every node has
static neighbour entries, so no ARP broadcast crosses the delayed links.

Every process of the run is a child started here, or runs in one of the
run's namespaces (the hub's daemons); each is ended by its PID, checked
against its start time so that a reused PID is never signalled.
"""

import os
import shutil
import signal
import subprocess
import time


class CannotRun(Exception):
    """The machine cannot run the network; the message says why."""


class Failed(Exception):
    """The run failed; the message says how."""


class Interrupted(Exception):
    pass


def log(message):
    print(f"localnet: {message}", flush=True)


def ip_of(i):
    return f"10.77.{(i + 1) >> 8}.{(i + 1) & 255}"


def mac_of(i):
    return f"02:77:00:00:{(i + 1) >> 8:02x}:{(i + 1) & 255:02x}"


def run_quiet(argv, what, input=None, timeout=60):
    try:
        done = subprocess.run(
            argv,
            input=input,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        raise Failed(f"{what} did not finish within {timeout} s")
    if done.returncode != 0:
        raise Failed(f"{what} failed ({done.returncode}): {done.stderr.strip() or done.stdout.strip()}")
    return done.stdout


def check_can_run(prefix):
    """Refuses to start, naming why, where namespaces or taps cannot be made."""
    if os.geteuid() != 0:
        raise CannotRun("network namespaces, bridges and taps need root (run as root)")
    for tool in ("ip", "vde_switch", "wirefilter", "setsid"):
        if shutil.which(tool) is None:
            raise Failed(f"{tool} is missing: install it with ./scripts/install-deps.sh")
    if not os.path.exists("/dev/net/tun"):
        raise CannotRun("/dev/net/tun is missing: this machine cannot make tap devices")
    probe = f"{prefix}-probe"
    try:
        done = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
        if done.returncode != 0:
            raise CannotRun(f"cannot make a network namespace: {done.stderr.strip()}")
    finally:
        if probe in list_namespaces():
            subprocess.run(["ip", "netns", "del", probe], capture_output=True)


def start_time_of(pid):
    """The start time of a process in clock ticks, so that a PID reused by
    another process is never taken for ours; None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return int(stat.rsplit(")", 1)[1].split()[19])


def alive(pid, started):
    """Whether the process of that PID and start time still runs (a zombie
    has ended)."""
    if started is None:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return fields[0] != "Z" and int(fields[19]) == started


class Network:
    """Everything one run made, in the order it made it, to undo it."""

    def __init__(self, args, prefix, workdir):
        self.args = args
        self.prefix = prefix
        self.workdir = workdir
        self.hub = f"{prefix}-hub"
        self.namespaces = []  # made, in order
        self.children = []  # (name, Popen, start time), in start order
        self.daemons = []  # (name, pid, start time): vde_switch, wirefilter
        self.pid_record = os.path.join(args.out, "pids.txt")
        self.undone = False

    def node_ns(self, i):
        return f"{self.prefix}-n{i}"

    def record_pid(self, name, pid, started):
        with open(self.pid_record, "a") as f:
            f.write(f"{name} {pid} {started}\n")

    # --- making

    def add_namespace(self, name):
        run_quiet(["ip", "netns", "add", name], f"making the namespace {name}")
        self.namespaces.append(name)

    def batch(self, ns, commands, what):
        run_quiet(["ip", "-n", ns, "-batch", "-"], what, input="\n".join(commands) + "\n", timeout=120)

    def build(self):
        n = self.args.nodes
        self.add_namespace(self.hub)
        for i in range(n):
            self.add_namespace(self.node_ns(i))
        hub = ["link set lo up", "link add brnet type bridge", "link set brnet up"]
        for i in range(n):
            hub += [
                f"link add v{i} type veth peer name eth0 netns {self.node_ns(i)}",
                f"link add br{i} type bridge",
                f"tuntap add dev a{i} mode tap",
                f"tuntap add dev b{i} mode tap",
                f"link set v{i} master br{i}",
                f"link set a{i} master br{i}",
                f"link set b{i} master brnet",
                f"link set v{i} up",
                f"link set a{i} up",
                f"link set b{i} up",
                f"link set br{i} up",
            ]
        self.batch(self.hub, hub, "making the hub's bridges and taps")
        for i in range(n):
            # Static neighbours: no ARP broadcast ever crosses the delayed
            # links, which matters once there are many nodes.
            cmds = [
                "link set lo up",
                f"link set eth0 address {mac_of(i)}",
                f"addr add {ip_of(i)}/16 dev eth0",
                "link set eth0 up",
            ]
            cmds += [
                f"neigh add {ip_of(j)} lladdr {mac_of(j)} dev eth0 nud permanent"
                for j in range(n)
                if j != i
            ]
            self.batch(self.node_ns(i), cmds, f"setting up node {i}'s namespace")
        # No IPv6 chatter (router solicitations, duplicate address checks)
        # on the delayed links.
        for ns in self.namespaces:
            run_quiet(
                ["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                 "net.ipv6.conf.default.disable_ipv6=1"],
                f"turning IPv6 off in {ns}",
            )
        half_delay = self.args.delay / 2
        half_jitter = self.args.jitter / 2
        delay = f"{half_delay:g}" + (f"+{half_jitter:g}" if half_jitter > 0 else "")
        links = os.path.join(self.workdir, "links")
        os.makedirs(links)
        for i in range(n):
            sock = os.path.join(links, f"s{i}")
            log_file = os.path.join(links, f"{i}.log")
            with open(log_file, "w") as out:
                done = subprocess.run(
                    ["ip", "netns", "exec", self.hub, "vde_switch", "--daemon", "--hub",
                     "--tap", f"a{i}", "--sock", sock],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, timeout=30)
            if done.returncode != 0:
                raise Failed(f"vde_switch for node {i} failed: {read_tail(log_file)}")
            wait_for(lambda: os.path.exists(os.path.join(sock, "ctl")), 10,
                     f"vde_switch of node {i} making its socket")
            with open(log_file, "a") as out:
                done = subprocess.run(
                    ["ip", "netns", "exec", self.hub, "setsid", "-f", "sh", "-c",
                     f"sleep infinity | wirefilter -v {sock}:tap://b{i} -d {delay}"],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, timeout=30)
            if done.returncode != 0:
                raise Failed(f"wirefilter for node {i} failed: {read_tail(log_file)}")
        self.record_daemons()
        wait_for(lambda: self.count_in_hub("wirefilter") == n, 10,
                 f"{n} wirefilters running", lambda: read_tail(os.path.join(links, "0.log")))
        self.record_daemons()

    def count_in_hub(self, comm):
        count = 0
        for pid in self.pids_in(self.hub):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == comm:
                        count += 1
            except OSError:
                pass
        return count

    def record_daemons(self):
        known = {pid for _, pid, _ in self.daemons}
        for pid in self.pids_in(self.hub):
            if pid in known:
                continue
            started = start_time_of(pid)
            try:
                with open(f"/proc/{pid}/comm") as f:
                    name = f.read().strip()
            except OSError:
                continue
            self.daemons.append((name, pid, started))
            self.record_pid(name, pid, started)

    def pids_in(self, ns):
        """The processes in one of this run's namespaces: ours by
        construction, since the namespace is."""
        done = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
        if done.returncode != 0:
            return []
        return [int(p) for p in done.stdout.split() if p.isdigit()]

    def start(self, name, ns, argv, stdout_file):
        with open(stdout_file, "ab") as out:
            p = subprocess.Popen(
                ["ip", "netns", "exec", ns] + argv,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=subprocess.STDOUT,
                # A process group of its own: the terminal's Ctrl-C reaches
                # the driver alone, which then stops everything in order.
                start_new_session=True,
            )
        started = start_time_of(p.pid)
        self.children.append((name, p, started))
        self.record_pid(name, p.pid, started)
        return p

    # --- undoing

    def stop_children(self, which):
        """Stops the children whose name starts with `which`: SIGINT to each,
        then SIGKILL to each still running after 30 s."""
        chosen = [c for c in self.children if c[0].startswith(which)]
        for name, p, _ in chosen:
            if p.poll() is None:
                try:
                    p.send_signal(signal.SIGINT)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 30
        for name, p, _ in chosen:
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                log(f"{name} (PID {p.pid}) did not stop within 30 s; killing it")
                p.kill()
                p.wait()

    def undo(self):
        if self.undone:
            return []
        self.undone = True
        problems = []
        self.stop_children("miner")
        self.stop_children("node")
        # The hub's daemons, and anything else still in one of our
        # namespaces, each by its PID, all at once: a wirefilter takes its
        # time over SIGTERM.
        pids = {pid for ns in self.namespaces for pid in self.pids_in(ns)}
        pids |= {pid for _, pid, started in self.daemons if alive(pid, started)}
        end_pids(sorted(pids))
        if self.hub in self.namespaces:
            devices = ["brnet"] + [f"{d}{i}" for i in range(self.args.nodes)
                                   for d in ("br", "a", "b", "v")]
            subprocess.run(["ip", "-force", "-n", self.hub, "-batch", "-"],
                           input="".join(f"link del {d}\n" for d in devices),
                           capture_output=True, text=True)
        for ns in reversed(self.namespaces):
            done = subprocess.run(["ip", "netns", "del", ns], capture_output=True, text=True)
            if done.returncode != 0:
                problems.append(f"cannot remove the namespace {ns}: {done.stderr.strip()}")
        left = [ns for ns in list_namespaces() if ns.startswith(self.prefix + "-")]
        if left:
            problems.append(f"namespaces left: {' '.join(left)}")
        for name, p, started in self.children:
            if alive(p.pid, started):
                problems.append(f"{name} (PID {p.pid}) is still running")
        for name, pid, started in self.daemons:
            if alive(pid, started):
                problems.append(f"{name} (PID {pid}) is still running")
        return problems


def end_pids(pids):
    """Ends each process by its PID: SIGTERM, and SIGKILL to those still
    running 3 s later."""
    started = {pid: start_time_of(pid) for pid in pids}
    started = {pid: when for pid, when in started.items() if when is not None}
    for sig, grace in ((signal.SIGTERM, 3), (signal.SIGKILL, 5)):
        for pid, when in started.items():
            if alive(pid, when):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + grace
        while any(alive(p, w) for p, w in started.items()) and time.monotonic() < deadline:
            reap()
            time.sleep(0.05)


def reap():
    """Collects any ended child so that it leaves no zombie behind."""
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def list_namespaces():
    done = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
    return [line.split()[0] for line in done.stdout.splitlines() if line.strip()]


def read_tail(path, lines=20):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:]).strip()
    except OSError:
        return "(no log)"


def wait_for(condition, seconds, what, detail=None):
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return
        if time.monotonic() >= deadline:
            extra = f": {detail()}" if detail else ""
            raise Failed(f"{what} did not happen within {seconds:g} s{extra}")
        time.sleep(0.1)
