#!/usr/bin/python3
"""deploy/slurm/run.sbatch under a real single-host Slurm cluster: munged,
slurmctld and slurmd started under CLUSTER_DIR (nothing system-wide is
touched, every daemon listens on loopback), the batch script submitted with
three tasks against the test server, and the fleet's merged results checked
against the table the tasks filled.

Usage: test_slurm.py SOURCE_DIR TIDELOAD_BIN SANDBOX_DIR CLUSTER_DIR

Exits 77 (skipped) with the reason when no cluster can be started here:
the Slurm or munge programs are missing, or a daemon does not come up (its
log is printed). Once the cluster runs, every failure is a failure.

munged wants every directory on its socket's path searchable by all users.
When CLUSTER_DIR's is not (a checkout under /root, which is 0700), or is too
long for a socket address, the cluster lives in a private directory under
/run (or /var/tmp) instead, removed at the end.
"""
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

SKIP = 77
SOURCE, BIN, SANDBOX, CLUSTER = sys.argv[1:5]
NODES, DEGREE, KEYS = 3, 2, 60
TABLE = "slurm_fleet_seq"
SCRIPT = f"OPTION LOOP 10 PSMODE ON\nDECLARE\n  id SEQ 1 {KEYS}\nBEGIN\ninsert into {TABLE} values (:id);\nEND\n"
PROGRAMS = ("munged", "slurmctld", "slurmd", "sbatch", "squeue", "scontrol", "scancel", "sinfo")


class Skip(Exception):
    pass


def cgroup_note():
    """slurmd reads the cgroup hierarchy even with proctrack/linuxproc."""
    if os.path.ismount("/sys/fs/cgroup"):
        return ""
    return " (/sys/fs/cgroup is not mounted, and slurmd needs it)"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tail(path, lines=30):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError as e:
        return f"({e})"


def pid_of(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def stop_daemon(pid_file, conf_word):
    """Stops the daemon whose pid file is `pid_file`, if the process of that
    number is still one of ours (its command line names `conf_word`)."""
    pid = pid_of(pid_file)
    if pid is None or not alive(pid):
        return
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if conf_word.encode() not in f.read():
                return
    except OSError:
        return
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 20
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    if alive(pid):
        os.kill(pid, signal.SIGKILL)


class Cluster:
    """A one-node Slurm cluster in directory `d`."""

    def __init__(self, d):
        self.d = d
        self.conf = os.path.join(d, "slurm.conf")
        self.env = dict(os.environ, SLURM_CONF=self.conf)

    def stop(self):
        # Jobs first, so that no task outlives the daemons.
        if os.path.exists(os.path.join(self.d, "slurmctld.pid")):
            subprocess.run(["scancel", "--full", "--user", "root"], env=self.env, timeout=30,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stop_daemon(os.path.join(self.d, "slurmd.pid"), self.conf)
        stop_daemon(os.path.join(self.d, "slurmctld.pid"), self.conf)
        stop_daemon(os.path.join(self.d, "munged.pid"), os.path.join(self.d, "munge.sock"))

    def start(self):
        missing = [p for p in PROGRAMS if shutil.which(p) is None]
        if missing:
            raise Skip("not installed: " + " ".join(missing) + " (Debian slurm-wlm and munge)")
        d = self.d
        # munged wants its socket's directory searchable by all and its key
        # readable by its owner alone.
        os.makedirs(d, mode=0o700, exist_ok=True)
        os.chmod(d, 0o711)
        keydir = os.path.join(d, "key")
        os.makedirs(keydir, mode=0o700, exist_ok=True)
        key = os.path.join(keydir, "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        for sub in ("state", "spool"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        sock = os.path.join(d, "munge.sock")
        r = subprocess.run(["munged", "--key-file=" + key, "--socket=" + sock,
                            "--pid-file=" + os.path.join(d, "munged.pid"),
                            "--log-file=" + os.path.join(d, "munged.log"),
                            "--seed-file=" + os.path.join(d, "seed")],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise Skip(f"munged does not start: {r.stderr.strip()}\n{tail(os.path.join(d, 'munged.log'))}")
        host = socket.gethostname().split(".")[0]
        cpus = max(1, min(2, os.cpu_count() or 1))
        with open("/proc/meminfo") as f:
            mem_mb = int(re.search(r"MemTotal:\s+(\d+)", f.read()).group(1)) // 1024
        with open(self.conf, "w") as f:
            f.write(f"""ClusterName=tideload
SlurmctldHost={host}(127.0.0.1)
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
AuthType=auth/munge
AuthInfo=socket={sock}
CryptoType=crypto/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation={d}/state
SlurmdSpoolDir={d}/spool
SlurmctldPidFile={d}/slurmctld.pid
SlurmdPidFile={d}/slurmd.pid
SlurmctldLogFile={d}/slurmctld.log
SlurmdLogFile={d}/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
ReturnToService=2
MpiDefault=none
NodeName={host} NodeAddr=127.0.0.1 CPUs={cpus} RealMemory={min(2000, mem_mb // 2)} State=UNKNOWN
PartitionName=p Nodes={host} Default=YES MaxTime=INFINITE State=UP OverSubscribe=FORCE:4
""")
        for daemon in ("slurmctld", "slurmd"):
            r = subprocess.run([daemon, "-f", self.conf], capture_output=True, text=True, env=self.env, timeout=60)
            if r.returncode != 0:
                raise Skip(f"{daemon} does not start{cgroup_note()}: {r.stderr.strip()}\n"
                           f"{tail(os.path.join(d, daemon + '.log'))}")
        # The node must come up idle before a job can run on it.
        deadline = time.monotonic() + 90
        state = ""
        while time.monotonic() < deadline:
            r = subprocess.run(["sinfo", "-h", "-N", "-o", "%T"], capture_output=True, text=True, env=self.env,
                               timeout=30)
            state = r.stdout.strip()
            if state == "idle":
                return
            time.sleep(0.5)
        raise Skip(f"the node is '{state}', not idle, after 90 s{cgroup_note()}\nslurmctld:\n"
                   f"{tail(os.path.join(d, 'slurmctld.log'))}\nslurmd:\n{tail(os.path.join(d, 'slurmd.log'))}")

    def run_batch(self, args, env, timeout_s):
        """Submits a batch job, waits for it to end, returns its scontrol
        record (key → value); cancels it when it runs past `timeout_s`."""
        r = subprocess.run(["sbatch", "--parsable"] + args, capture_output=True, text=True,
                           env=dict(self.env, **env), timeout=60)
        assert r.returncode == 0, f"sbatch: {r.stderr}"
        job = r.stdout.strip().split(";")[0]
        deadline = time.monotonic() + timeout_s
        while True:
            rec = self.job(job)
            if rec.get("JobState") in ("COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY"):
                return job, rec
            if time.monotonic() > deadline:
                subprocess.run(["scancel", job], env=self.env, timeout=30)
                raise AssertionError(f"job {job} still {rec.get('JobState')} after {timeout_s} s: cancelled")
            time.sleep(0.5)

    def job(self, job):
        r = subprocess.run(["scontrol", "-o", "show", "job", job], capture_output=True, text=True, env=self.env,
                           timeout=30)
        return dict(re.findall(r"(\w+)=(\S*)", r.stdout))


def sandbox_env():
    with open(os.path.join(SANDBOX, "env")) as f:
        text = f.read()
    return {k: shlex.split(v)[0] if v else "" for k, v in re.findall(r"^(\w+)=(.*)$", text, re.M)}


def sql(sb, statement):
    r = subprocess.run(["mariadb", "--protocol=tcp", "-h127.0.0.1", "-P" + sb["TIDELOAD_PORT"],
                        "-u" + sb["TIDELOAD_USER"], "-N", "-B", sb["TIDELOAD_DB"], "-e", statement],
                       capture_output=True, text=True, env=dict(os.environ, MYSQL_PWD=sb["TIDELOAD_PASSWORD"]),
                       timeout=60)
    assert r.returncode == 0, f"{statement}: {r.stderr}"
    return r.stdout.strip()


def check(cond, what):
    if not cond:
        raise AssertionError(what)


# Stands in for tideload in the job of a failing task: task 1 fails before its
# node starts (as on a machine that cannot run it), the others and the merge run.
FAILING_TASK = """#!/bin/sh
if [ "$1" != merge ] && [ "$SLURM_PROCID" = 1 ]; then
  echo "task 1 cannot start" >&2
  exit 3
fi
exec "$TIDELOAD_BIN" "$@"
"""


def submit(cluster, sb, work, name, env=None):
    """Runs deploy/slurm/run.sbatch over NODES tasks on a fresh table; returns
    the job's scontrol record, its results directory and its output file."""
    sql(sb, f"drop table if exists {TABLE}")
    sql(sb, f"create table {TABLE} (id int primary key)")
    script = os.path.join(work, "case.tl")
    with open(script, "w") as f:
        f.write(SCRIPT)
    out = os.path.join(work, name)
    log = os.path.join(work, name + ".out")
    # The password reaches the tasks through the environment sbatch passes
    # on, never through a command line.
    env = dict({"MYSQL_PWD": sb["TIDELOAD_PASSWORD"], "TIDELOAD": BIN, "TIDELOAD_DEGREE": str(DEGREE),
                "TIDELOAD_START": str(int(time.time()) + 6)}, **(env or {}))
    user = f"{sb['TIDELOAD_USER']}@127.0.0.1:{sb['TIDELOAD_PORT']}:{sb['TIDELOAD_DB']}"
    # Three tasks on a node of fewer CPUs: --overcommit, as one would on a
    # real cluster only to pack tasks onto one machine.
    job, rec = cluster.run_batch(["--overcommit", f"--ntasks={NODES}", "-o", log,
                                  os.path.join(SOURCE, "deploy", "slurm", "run.sbatch"), script, user, out],
                                 env, timeout_s=240)
    print(f"job {job} ({name}): {rec.get('JobState')} exit {rec.get('ExitCode')}")
    print(tail(log, 12))
    return rec, out, log


def read_json(path):
    with open(path) as f:
        return json.load(f)


def fleet_run(cluster, work):
    sb = sandbox_env()
    rec, out, log = submit(cluster, sb, work, "whole")
    check(rec.get("JobState") == "COMPLETED" and rec.get("ExitCode") == "0:0",
          f"the job ended {rec.get('JobState')} {rec.get('ExitCode')}:\n{tail(log, 60)}")

    # Every key once over the fleet: the tasks were three nodes of one run.
    check(sql(sb, f"select concat(count(*), ':', count(distinct id), ':', min(id), ':', max(id)) from {TABLE}")
          == f"{KEYS}:{KEYS}:1:{KEYS}", "the fleet did not insert every key once")
    nodes = [read_json(os.path.join(out, f"node-{procid}.json")) for procid in range(NODES)]
    for procid, doc in enumerate(nodes):
        check(doc["run"]["node"] == {"index": procid + 1, "count": NODES},
              f"task {procid} became node {doc['run']['node']}")
        for key in ("run_id", "start_at", "script_sha256"):
            check(doc["run"][key] == nodes[0]["run"][key], f"task {procid}'s {key} differs")
        check(doc["run"]["command_line"].get("report") == "summary",
              f"task {procid} ran with {doc['run']['command_line']}, not report=summary")
    fleet = read_json(os.path.join(out, "fleet.json"))
    check(fleet["run"]["node"]["merged"] == list(range(1, NODES + 1)) and fleet["run"]["node"]["missing"] == [],
          f"merged {fleet['run']['node']}")
    check(fleet["run"]["degree"] == NODES * DEGREE, f"merged degree {fleet['run']['degree']}")
    execs = [d["statements"][0]["exec"] for d in nodes]
    check(fleet["statements"][0]["exec"] == sum(execs) == KEYS,
          f"merged exec {fleet['statements'][0]['exec']}, nodes {execs}")
    for key in ("exec", "elapsed_us"):
        check(fleet["pass"][key] == sum(d["pass"][key] for d in nodes), f"merged pass {key}")
    s = fleet["statements"][0]
    check(abs(s["avg_us"] - s["elapsed_us"] / s["exec"]) < 0.01, f"merged avg_us {s['avg_us']}")
    # The merge printed the fleet's summary into the job's output.
    with open(log, errors="replace") as f:
        check(re.search(rf"Total tm=\S+ tran={KEYS}=", f.read()), "no fleet summary in the job's output")

    # A task that fails: the job fails, and the others are merged all the same,
    # naming the node that is missing.
    failing = os.path.join(work, "failing-task")
    with open(failing, "w") as f:
        f.write(FAILING_TASK)
    os.chmod(failing, 0o755)
    rec, out, log = submit(cluster, sb, work, "task-fails", {"TIDELOAD": failing, "TIDELOAD_BIN": BIN})
    check(rec.get("JobState") == "FAILED", f"with a failed task the job ended {rec.get('JobState')}")
    check(os.path.exists(os.path.join(out, "fleet.json")),
          f"no fleet.json after a failed task:\n{tail(log, 30)}")
    node = read_json(os.path.join(out, "fleet.json"))["run"]["node"]
    check(node["merged"] == [1, 3] and node["missing"] == [2], f"with task 1 failed, merged {node}")


def unsearchable_ancestor(path):
    """The first directory on `path` (as far as it exists) that not every
    user may search, or None."""
    here = "/"
    for part in [""] + os.path.abspath(path).strip("/").split("/"):
        here = os.path.join(here, part)
        try:
            mode = os.stat(here).st_mode
        except FileNotFoundError:
            return None
        if not mode & stat.S_IXOTH:
            return here
    return None


def cluster_dir():
    """CLUSTER, or a directory that munged accepts for it, named after it so
    that a later run finds what a killed run left; and whether it is the
    latter (removed at the end)."""
    blocked = unsearchable_ancestor(CLUSTER)
    if blocked is None and len(os.path.join(CLUSTER, "munge.sock")) <= 100:
        return CLUSTER, False
    why = (f"{blocked} is not searchable by all users" if blocked
           else "the path is too long for munge's socket")
    name = "tideload-slurm-" + hashlib.sha256(CLUSTER.encode()).hexdigest()[:12]
    for base in ("/run", "/var/tmp"):
        d = os.path.join(base, name)
        if unsearchable_ancestor(base) is not None or not os.access(base, os.W_OK):
            continue
        # /var/tmp is everyone's: only a directory of ours, never a link.
        if os.path.lexists(d) and (os.path.islink(d) or os.lstat(d).st_uid != os.getuid()):
            continue
        print(f"cluster in {d}, not {CLUSTER}: {why}")
        return d, True
    raise Skip(f"{why}, and neither /run nor /var/tmp can hold the cluster")


def main():
    try:
        d, own = cluster_dir()
    except Skip as e:
        print(f"skipped: no single-host Slurm cluster here: {e}")
        return SKIP
    cluster = Cluster(d)
    cluster.stop()  # what a killed earlier run left
    shutil.rmtree(d, ignore_errors=True)
    try:
        cluster.start()
        with tempfile.TemporaryDirectory(prefix="work-", dir=d) as work:
            fleet_run(cluster, work)
    except Skip as e:
        print(f"skipped: no single-host Slurm cluster here: {e}")
        return SKIP
    except AssertionError as e:
        print(f"FAILED: {e}")
        return 1
    finally:
        cluster.stop()
        if own:
            shutil.rmtree(d, ignore_errors=True)
    print("passed: three Slurm tasks ran one fleet and merged it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
