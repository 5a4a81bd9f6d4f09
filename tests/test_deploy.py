#!/usr/bin/python3
"""The Kubernetes runner of deploy/: the manifests loaded into the typed
models of the Kubernetes client (python3-kubernetes) with unknown fields
refused and the fields that matter checked against each other, the image and
the README's recipe; then the Indexed Job's pods run as their containers run
them, against the test server, and the merge Job's helper reads their logs
from a stand-in for the API server (no cluster here) and merges them, and the
README's command takes fleet.json out of its log.

Usage: test_deploy.py SOURCE_DIR TIDELOAD_BIN SANDBOX_DIR [--image BASE_TARBALL [--debs DIR]]

With --image, the image test alone: deploy/Containerfile built with podman on
a base imported from BASE_TARBALL (a Debian 12 root, as scripts/fresh-check.sh
caches it; DIR holds .debs to reuse), and one node and the merge run from it.
"""
import datetime
import http.server
import json
import os
import re
import shlex
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import yaml
from kubernetes import client

SOURCE, BIN, SANDBOX = sys.argv[1:4]
OPTIONS = sys.argv[4:]
IMAGE_BASE = OPTIONS[OPTIONS.index("--image") + 1] if "--image" in OPTIONS else None
DEBS = OPTIONS[OPTIONS.index("--debs") + 1] if "--debs" in OPTIONS else None
K8S = os.path.join(SOURCE, "deploy", "kubernetes")
HELPER = os.path.join(K8S, "tideload-k8s")

# Fields of Kubernetes releases newer than the models of python3-kubernetes
# (22.6, Kubernetes 1.22): taken by name and type alone, kept beside the model.
NEWER_FIELDS = {"V1JobSpec": {"backoffLimitPerIndex": int}}
# The API group of each kind the manifests hold.
API_VERSIONS = {"ConfigMap": "v1", "ServiceAccount": "v1", "Job": "batch/v1",
                "Role": "rbac.authorization.k8s.io/v1", "RoleBinding": "rbac.authorization.k8s.io/v1"}


def typed(data, kind):
    """Builds the model `kind` from `data`; a field the model does not know
    is refused (the client's own deserializer drops it silently), and so is
    a required field left out (the model's constructor checks)."""
    if data is None:
        return None
    m = re.match(r"list\[(.*)\]$", kind)
    if m:
        assert isinstance(data, list), f"{kind}: not a list"
        return [typed(d, m.group(1)) for d in data]
    m = re.match(r"dict\(([^,]*), (.*)\)$", kind)
    if m:
        assert isinstance(data, dict), f"{kind}: not a mapping"
        return {k: typed(v, m.group(2)) for k, v in data.items()}
    if kind in ("str", "int", "bool", "float", "object", "datetime"):
        return data
    cls = getattr(client.models, kind)
    assert isinstance(data, dict), f"{kind}: not a mapping"
    fields = {json_name: attr for attr, json_name in cls.attribute_map.items()}
    newer = {k: v for k, v in data.items() if k in NEWER_FIELDS.get(kind, {}) and k not in fields}
    for k, v in newer.items():
        assert isinstance(v, NEWER_FIELDS[kind][k]), f"{kind}.{k}: not {NEWER_FIELDS[kind][k].__name__}"
    unknown = set(data) - set(fields) - set(newer)
    assert not unknown, f"{kind}: unknown fields {sorted(unknown)}"
    kwargs = {fields[k]: typed(v, cls.openapi_types[fields[k]]) for k, v in data.items() if k not in newer}
    obj = cls(**kwargs)
    obj.newer_fields = newer
    return obj


def load_text(text):
    """The manifests of a file, by kind (one of each)."""
    out = {}
    for d in yaml.safe_load_all(text):
        if not d:
            continue
        assert d["apiVersion"] == API_VERSIONS[d["kind"]], f"{d['kind']} in {d['apiVersion']}"
        assert d["kind"] not in out, f"two of {d['kind']}"
        out[d["kind"]] = typed(d, "V1" + d["kind"])
    return out


def load(path):
    with open(os.path.join(K8S, path)) as f:
        return load_text(f.read())


def readme():
    with open(os.path.join(SOURCE, "README.md")) as f:
        return f.read()


def readme_command(prefix):
    """The README's one command line that starts with `prefix`."""
    lines = [line.strip() for line in readme().splitlines() if line.strip().startswith(prefix)]
    assert len(lines) == 1, f"README: {len(lines)} lines start with {prefix!r}"
    return lines[0]


def fetch_results(log):
    """What the README's command makes of the merge Job's log."""
    line = readme_command("kubectl logs job/tideload-merge |")
    pipeline, _, target = line.split("|", 1)[1].rpartition(">")
    assert target.strip() == "fleet.json", line
    r = subprocess.run(["sh", "-c", pipeline], input=log.encode(), capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    return json.loads(r.stdout)


def sandbox():
    with open(os.path.join(SANDBOX, "env")) as f:
        text = f.read()
    return {k: shlex.split(v)[0] if v else "" for k, v in re.findall(r"^(\w+)=(.*)$", text, re.M)}


def expand(text, env):
    """$(VAR) as Kubernetes expands it in a container's command and args."""
    return re.sub(r"\$\(([A-Za-z_][A-Za-z0-9_]*)\)", lambda m: env.get(m.group(1), m.group(0)), text)


def node_container():
    return load("indexed-job.yaml")["Job"].spec.template.spec.containers[0]


def pod_command(index, script_dir, start, degree=2):
    """The command line and environment of the Indexed Job's pod `index`,
    as the kubelet makes them, on the test server and a local script."""
    c = node_container()
    sb = sandbox()
    env = {e.name: e.value for e in c.env if e.value is not None}
    env.update({"JOB_COMPLETION_INDEX": str(index), "TIDELOAD_DEGREE": str(degree), "TIDELOAD_START": str(start),
                "TIDELOAD_USER": f"{sb['TIDELOAD_USER']}@127.0.0.1:{sb['TIDELOAD_PORT']}:{sb['TIDELOAD_DB']}",
                "MYSQL_PWD": sb["TIDELOAD_PASSWORD"]})
    args = [expand(a, env).replace("=/script/", "=" + script_dir + "/") for a in c.args]
    return c.command + args, env


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


SHORT_SCRIPT = "OPTION LOOP 3\nBEGIN\nselect 1;\nEND\n"


class KubeApi:
    """A stand-in for a cluster's API server, as far as tideload-k8s asks
    it: the pods of a Job by its label, and a pod's log, over TLS for one
    service account's token. Its answers are the client models' own
    serialization. `pods` maps a completion index to (phase, log)."""

    NAMESPACE = "bench"
    TOKEN = "token-of-tideload-merge"

    def __init__(self, d, job, pods):
        self.job, self.pods = job, pods
        self.requests = []
        self.sa = os.path.join(d, "serviceaccount")
        os.mkdir(self.sa)
        key, cert = os.path.join(d, "api.key"), os.path.join(self.sa, "ca.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        write(os.path.join(self.sa, "token"), self.TOKEN)
        write(os.path.join(self.sa, "namespace"), self.NAMESPACE)
        api = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                api.requests.append(self.path)
                status, body, kind = api.answer(self.path, self.headers.get("Authorization"))
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def pod_name(self, index):
        return f"{self.job}-{index}-x{index}z"

    def answer(self, path, auth):
        if auth != "Bearer " + self.TOKEN:
            return 401, b'{"kind":"Status","code":401}', "application/json"
        url = urllib.parse.urlsplit(path)
        base = f"/api/v1/namespaces/{self.NAMESPACE}/pods"
        if url.path == base:
            if urllib.parse.parse_qs(url.query).get("labelSelector") != [f"batch.kubernetes.io/job-name={self.job}"]:
                return 400, b'{"kind":"Status","code":400}', "application/json"
            items = [client.V1Pod(
                metadata=client.V1ObjectMeta(
                    name=self.pod_name(i), namespace=self.NAMESPACE,
                    labels={"batch.kubernetes.io/job-name": self.job, "batch.kubernetes.io/job-completion-index": str(i)},
                    annotations={"batch.kubernetes.io/job-completion-index": str(i)}),
                status=client.V1PodStatus(phase=phase)) for i, (phase, _) in sorted(self.pods.items())]
            body = client.ApiClient().sanitize_for_serialization(client.V1PodList(items=items))
            return 200, json.dumps(body).encode(), "application/json"
        for i, (_, log) in self.pods.items():
            if url.path == f"{base}/{self.pod_name(i)}/log":
                return 200, log.encode(), "text/plain"
        return 404, b'{"kind":"Status","code":404}', "application/json"

    def env(self):
        return {"KUBERNETES_SERVICE_HOST": "127.0.0.1", "KUBERNETES_SERVICE_PORT": str(self.server.server_port),
                "TIDELOAD_K8S_SERVICEACCOUNT": self.sa}

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Manifests(unittest.TestCase):
    def test_unknown_and_missing_fields_are_refused(self):
        for data in ({"apiVersion": "batch/v1", "kind": "Job", "spec": {"completion": 3}},
                     {"apiVersion": "batch/v1", "kind": "Job",
                      "spec": {"template": {"spec": {"containers": [{"image": "x"}]}}}}):
            with self.subTest(data=data), self.assertRaises((AssertionError, ValueError)):
                typed(data, "V1Job")
        with self.assertRaises(AssertionError):
            load_text("apiVersion: v1\nkind: Job\nmetadata: {name: x}\n")

    def test_indexed_job(self):
        m = load("indexed-job.yaml")
        spec = m["Job"].spec
        self.assertEqual(spec.completion_mode, "Indexed")
        self.assertEqual(spec.completions, spec.parallelism)
        limit = getattr(spec, "backoff_limit_per_index", None)
        self.assertEqual(limit if limit is not None else spec.newer_fields.get("backoffLimitPerIndex"), 0)
        pod = spec.template.spec
        self.assertEqual(pod.restart_policy, "Never")
        c = pod.containers[0]
        env = {e.name: e.value for e in c.env}
        self.assertEqual(env["TIDELOAD_NODES"], str(spec.completions))
        self.assertEqual(c.command, ["tideload-k8s", "node"])
        for arg in ("node=auto", "report=summary"):
            self.assertIn(arg, c.args)
        self.assertTrue(any(a.startswith("start=") for a in c.args))
        self.assertFalse(any(a.startswith("json=") for a in c.args), "tideload-k8s names the results file")
        self.assertFalse(any(e.name == "MYSQL_PWD" and e.value for e in c.env), "a password in clear")
        mounts = {v.mount_path: v.name for v in c.volume_mounts}
        volumes = {v.name: v for v in pod.volumes}
        self.assertEqual(volumes[mounts["/script"]].config_map.name, m["ConfigMap"].metadata.name)

    def test_pods_spread_over_machines_with_their_resources(self):
        pod = load("indexed-job.yaml")["Job"].spec.template
        spread = pod.spec.topology_spread_constraints
        self.assertEqual(len(spread), 1)
        self.assertEqual((spread[0].max_skew, spread[0].topology_key, spread[0].when_unsatisfiable),
                         (1, "kubernetes.io/hostname", "DoNotSchedule"))
        self.assertEqual(spread[0].label_selector.match_labels, pod.metadata.labels)
        for job in ("indexed-job.yaml", "merge-job.yaml"):
            c = load(job)["Job"].spec.template.spec.containers[0]
            with self.subTest(job=job):
                self.assertEqual(set(c.resources.requests), {"cpu", "memory"})
                self.assertIn("memory", c.resources.limits)
                self.assertNotIn("cpu", c.resources.limits or {}, "a CPU limit throttles the workers")

    def test_no_shared_volume_and_a_writable_tmp_for_the_image_user(self):
        with open(os.path.join(SOURCE, "deploy", "Containerfile")) as f:
            user = re.search(r"^USER (\d+):(\d+)$", f.read(), re.M)
        for job in ("indexed-job.yaml", "merge-job.yaml"):
            pod = load(job)["Job"].spec.template.spec
            with self.subTest(job=job):
                self.assertFalse([v for v in pod.volumes if v.persistent_volume_claim], "a claim to share")
                sc = pod.security_context
                self.assertEqual((sc.run_as_user, sc.run_as_group, sc.fs_group),
                                 (int(user.group(1)), int(user.group(2)), int(user.group(2))))
                c = pod.containers[0]
                self.assertTrue(c.security_context.read_only_root_filesystem)
                tmp = {m.mount_path: m.name for m in c.volume_mounts}["/tmp"]
                self.assertIsNotNone({v.name: v for v in pod.volumes}[tmp].empty_dir)

    def test_the_image_installs_the_package_lists(self):
        """The build stage installs what scripts/common.sh lists for building,
        the image what it lists for running and for tideload-k8s (the lists
        themselves are checked by the fresh check, the package test and the
        image test), by name: no copy of a list that could fall behind."""
        with open(os.path.join(SOURCE, "deploy", "Containerfile")) as f:
            stages = re.split(r"^FROM ", f.read(), flags=re.M)[1:]
        lists = []
        for stage in stages:
            m = re.search(r"ensure_packages ([^&]*)&&", stage)
            lists.append(re.findall(r"\$\{(\w+)\[@\]\}", m.group(1)) if m else [])
        self.assertEqual(lists, [["BUILD_PACKAGES"], ["RUNTIME_PACKAGES", "IMAGE_PACKAGES"]])
        self.assertNotIn("apt-get install", "".join(stages))

    def test_merge_job_may_read_the_pods_logs_and_no_more(self):
        m = load("merge-job.yaml")
        pod = m["Job"].spec.template.spec
        self.assertEqual(pod.service_account_name, m["ServiceAccount"].metadata.name)
        binding = m["RoleBinding"]
        self.assertEqual([(s.kind, s.name) for s in binding.subjects],
                         [("ServiceAccount", m["ServiceAccount"].metadata.name)])
        self.assertEqual((binding.role_ref.kind, binding.role_ref.name), ("Role", m["Role"].metadata.name))
        grants = sorted((r, v) for rule in m["Role"].rules for r in rule.resources for v in rule.verbs)
        self.assertEqual(grants, [("pods", "list"), ("pods/log", "get")])
        c = pod.containers[0]
        self.assertEqual(c.command, ["tideload-k8s", "merge", load("indexed-job.yaml")["Job"].metadata.name])

    def test_the_readme_recipe_fits_the_manifests(self):
        # The Secret that the pods read is the one the README creates.
        ref = [e for e in node_container().env if e.name == "MYSQL_PWD"][0].value_from.secret_key_ref
        secret = readme_command("kubectl create secret generic")
        self.assertRegex(secret, rf"^kubectl create secret generic {ref.name} --from-literal={ref.key}=")
        # Both Jobs use the image the README builds and pushes, set by its sed line.
        self.assertIn('podman push "$IMAGE"', readme())
        for job in ("indexed-job.yaml", "merge-job.yaml"):
            line = readme_command(f"sed \"s|image: IMAGE$|image: $IMAGE|\" deploy/kubernetes/{job} |")
            with self.subTest(job=job):
                apply = "| kubectl apply -f -"
                self.assertTrue(line.endswith(apply), line)
                r = subprocess.run(["sh", "-c", line[:-len(apply)]], cwd=SOURCE, capture_output=True, text=True,
                                   env=dict(os.environ, IMAGE="registry.example.org/bench/tideload:1.0.0"))
                self.assertEqual(r.returncode, 0, r.stderr)
                images = [c.image for c in load_text(r.stdout)["Job"].spec.template.spec.containers]
                self.assertEqual(images, ["registry.example.org/bench/tideload:1.0.0"])

    def test_the_shipped_script_draws_no_warning(self):
        with tempfile.TemporaryDirectory() as d:
            script = write(os.path.join(d, "workload.tl"), load("indexed-job.yaml")["ConfigMap"].data["workload.tl"])
            r = subprocess.run([BIN, "check=1", "query=" + script, "user=bench@127.0.0.1:1:shop"],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual((r.returncode, r.stderr), (0, ""))


class PodsAndMerge(unittest.TestCase):
    """The Indexed Job's three pods run as their containers run them, each
    log holding the pod's results; then tideload-k8s merge reads them
    through the API."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        script_dir = os.path.join(d, "script")
        os.mkdir(script_dir)
        write(os.path.join(script_dir, "workload.tl"), SHORT_SCRIPT)
        start = int(time.time()) + 2
        procs = []
        for index in range(3):
            cmd, env = pod_command(index, script_dir, start)
            tmp = os.path.join(d, f"tmp-{index}")
            os.mkdir(tmp)
            env = dict(os.environ, **env, TMPDIR=tmp, PATH=os.path.dirname(BIN) + ":" + os.environ["PATH"])
            procs.append(subprocess.Popen([HELPER] + cmd[1:], env=env, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True))
        cls.logs, cls.status, cls.tmp_left = [], [], []
        for index, p in enumerate(procs):
            out, err = p.communicate(timeout=120)
            cls.logs.append(out)
            cls.status.append((p.returncode, err))
            cls.tmp_left.append(os.listdir(os.path.join(d, f"tmp-{index}")))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def merge(self, pods, job="tideload"):
        with tempfile.TemporaryDirectory() as d:
            api = KubeApi(d, job, pods)
            try:
                r = subprocess.run([HELPER, "merge", job], capture_output=True, text=True, timeout=120,
                                   env=dict(os.environ, **api.env(),
                                            PATH=os.path.dirname(BIN) + ":" + os.environ["PATH"]))
            finally:
                api.close()
            return r, api.requests

    def test_each_pod_becomes_its_node_and_logs_its_results(self):
        for index in range(3):
            with self.subTest(index=index):
                self.assertEqual(self.status[index][0], 0, self.status[index][1])
                doc = json.loads(subprocess.run([HELPER, "extract"], input=self.logs[index], capture_output=True,
                                                text=True, check=True).stdout)
                self.assertEqual(doc["run"]["node"], {"index": index + 1, "count": 3})
                self.assertEqual(doc["run"]["degree"], 2)
                self.assertEqual(self.tmp_left[index], [], "the results file is left behind")

    def test_merge_reads_every_pod_and_prints_the_fleet(self):
        r, requests = self.merge({i: ("Succeeded", self.logs[i]) for i in range(3)})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(requests), 4, requests)  # the list, then each pod's log
        fleet = fetch_results(r.stdout)
        self.assertEqual(fleet["run"]["node"]["merged"], [1, 2, 3])
        self.assertEqual(fleet["run"]["node"]["missing"], [])
        self.assertEqual(fleet["run"]["degree"], 6)
        self.assertEqual(fleet["statements"][0]["exec"], 3 * 2 * 3)
        self.assertIn("Total", r.stdout.split("-----BEGIN")[0], "no fleet summary before the results")

    def test_a_pod_without_results_is_named_and_the_others_merged(self):
        # Pod 1 was evicted before it ended: its log has no results.
        failed_log = self.logs[1].split("-----BEGIN TIDELOAD RESULTS-----")[0]
        r, _ = self.merge({0: ("Succeeded", self.logs[0]), 1: ("Failed", failed_log), 2: ("Succeeded", self.logs[2])})
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("pod tideload-1-x1z (index 1, Failed) left no results in its log", r.stderr)
        fleet = fetch_results(r.stdout)
        self.assertEqual(fleet["run"]["node"]["merged"], [1, 3])
        self.assertEqual(fleet["run"]["node"]["missing"], [2])

    def test_a_failed_pod_with_results_is_merged_and_fails_the_job(self):
        r, _ = self.merge({0: ("Succeeded", self.logs[0]), 1: ("Failed", self.logs[1]), 2: ("Succeeded", self.logs[2])})
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("pod tideload-1-x1z (index 1) is Failed", r.stderr)
        self.assertEqual(fetch_results(r.stdout)["run"]["node"]["merged"], [1, 2, 3])

    def test_a_pod_stopped_by_sigterm_still_logs_its_results(self):
        """The kubelet's SIGTERM (an eviction) goes to the container's first
        process, tideload-k8s: tideload stops, and its results are in the log."""
        with tempfile.TemporaryDirectory() as d:
            write(os.path.join(d, "workload.tl"), "OPTION TIME 60 SHOW 10\nBEGIN\nselect 1;\nEND\n")
            cmd, env = pod_command(0, d, int(time.time()))
            env.update(TIDELOAD_NODES="1", TMPDIR=d, PATH=os.path.dirname(BIN) + ":" + os.environ["PATH"])
            p = subprocess.Popen([HELPER] + cmd[1:] + ["progress=1"], env=dict(os.environ, **env),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                for line in p.stderr:  # under way: its first progress line
                    if line.startswith("progress t="):
                        break
                p.send_signal(signal.SIGTERM)
                out, err = p.communicate(timeout=60)
            finally:
                if p.poll() is None:
                    p.kill()
            doc = json.loads(subprocess.run([HELPER, "extract"], input=out, capture_output=True, text=True,
                                            check=True).stdout)
            self.assertEqual(doc["run"]["node"], {"index": 1, "count": 1})
            start, end = (datetime.datetime.fromisoformat(doc["run"][k].replace("Z", "+00:00"))
                          for k in ("start", "end"))
            self.assertLess((end - start).total_seconds(), 30, "the run was not stopped")
            self.assertIn("SIGTERM", err)

    def test_no_pods_is_an_error(self):
        r, _ = self.merge({})
        self.assertEqual(r.returncode, 1)
        self.assertIn("job tideload has no pods", r.stderr)
        self.assertNotIn("-----BEGIN", r.stdout)


class Image(unittest.TestCase):
    """deploy/Containerfile built for real, then a node and the merge run
    from the image as the Jobs run them."""

    TAG = "localhost/tideload:test"
    BASE_TAG = "localhost/tideload-base:bookworm"

    # runc, which works with cgroup v1 and v2 and with both mounted (crun
    # refuses the latter); and limits that a root without CAP_SYS_RESOURCE
    # (a machine that is itself a container) can set, where podman asks for
    # more by default.
    LIMITS = ["--ulimit", "nofile=4096:4096", "--ulimit", "nproc=4096:4096"]

    def podman(self, command, *args, timeout=600):
        more = self.LIMITS if command in ("build", "run") else []
        return subprocess.run(["podman", "--runtime", "runc", command, *more, *args], capture_output=True, text=True,
                              timeout=timeout)

    def test_build_and_run(self):
        r = self.podman("import", IMAGE_BASE, self.BASE_TAG)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(IMAGE_BASE), f"no base {IMAGE_BASE}: scripts/fresh-check.sh makes it")
        volumes = ["--volume", f"{DEBS}:/var/cache/apt/archives"] if DEBS and os.path.isdir(DEBS) else []
        r = self.podman("build", "--network=host", "--build-arg", "BASE=" + self.BASE_TAG, *volumes,
                        "--file", os.path.join(SOURCE, "deploy", "Containerfile"), "--tag", self.TAG, SOURCE,
                        timeout=1800)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        with tempfile.TemporaryDirectory() as d:
            script_dir = os.path.join(d, "script")
            os.mkdir(script_dir)
            write(os.path.join(script_dir, "workload.tl"), SHORT_SCRIPT)
            cmd, env = pod_command(0, "/script", int(time.time()) + 1)
            env["TIDELOAD_NODES"] = "1"
            # As the pod: its user, a read-only root and a /tmp of its own.
            run = ["run", "--rm", "--network=host", "--read-only", "--tmpfs", "/tmp",
                   "--volume", f"{script_dir}:/script:ro"]
            r = self.podman(*run, *[f"--env={k}={v}" for k, v in env.items()], self.TAG, *cmd, timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
            node = json.loads(subprocess.run([HELPER, "extract"], input=r.stdout, capture_output=True, text=True,
                                             check=True).stdout)
            self.assertEqual(node["run"]["node"], {"index": 1, "count": 1})
            self.assertEqual(node["statements"][0]["exec"], 3 * 2)
            # The merge Job's container, with curl and jq of the image.
            api = KubeApi(d, "tideload", {0: ("Succeeded", r.stdout)})
            try:
                merge_env = dict(api.env(), TIDELOAD_K8S_SERVICEACCOUNT="/var/run/secrets/kubernetes.io/serviceaccount")
                r = self.podman(*run[:-2], "--volume", f"{api.sa}:/var/run/secrets/kubernetes.io/serviceaccount:ro",
                                *[f"--env={k}={v}" for k, v in merge_env.items()], self.TAG,
                                *load("merge-job.yaml")["Job"].spec.template.spec.containers[0].command, timeout=300)
            finally:
                api.close()
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(fetch_results(r.stdout)["run"]["node"]["merged"], [1])


if __name__ == "__main__":
    if IMAGE_BASE:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(Image)
    else:
        suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c)
                                   for c in (Manifests, PodsAndMerge))
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
