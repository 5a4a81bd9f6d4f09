#!/usr/bin/python3
"""The Kubernetes manifests of deploy/: loaded into the typed models of the
Kubernetes client (python3-kubernetes) with unknown fields refused, their
fields that matter checked, and the Job container's command line run the
way a pod of the Indexed Job runs it, against the test server.

Usage: test_deploy.py SOURCE_DIR TIDELOAD_BIN SANDBOX_DIR
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
import unittest

import yaml
from kubernetes import client

SOURCE, BIN, SANDBOX = sys.argv[1:4]


# Fields of Kubernetes releases newer than the models of python3-kubernetes
# (22.6, Kubernetes 1.22): taken by name and type alone, kept beside the model.
NEWER_FIELDS = {"V1JobSpec": {"backoffLimitPerIndex": int}}


def typed(data, kind):
    """Builds the model `kind` from `data`; a field the model does not know
    is refused (the client's own deserializer drops it silently)."""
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


def load(path):
    with open(os.path.join(SOURCE, "deploy", "kubernetes", path)) as f:
        docs = [d for d in yaml.safe_load_all(f) if d]
    out = {}
    for d in docs:
        kind = {"Job": "V1Job", "ConfigMap": "V1ConfigMap"}[d["kind"]]
        out[d["kind"]] = typed(d, kind)
    return out


def expand(text, env):
    """$(VAR) as Kubernetes expands it in a container's command and args."""
    return re.sub(r"\$\(([A-Za-z_][A-Za-z0-9_]*)\)", lambda m: env.get(m.group(1), m.group(0)), text)


class Manifests(unittest.TestCase):
    def test_unknown_fields_are_refused(self):
        with self.assertRaises(AssertionError):
            typed({"apiVersion": "batch/v1", "kind": "Job", "spec": {"completion": 3}}, "V1Job")

    def test_indexed_job(self):
        m = load("indexed-job.yaml")
        job = m["Job"]
        spec = job.spec
        self.assertEqual(spec.completion_mode, "Indexed")
        self.assertEqual(spec.completions, spec.parallelism)
        limit = getattr(spec, "backoff_limit_per_index", None)
        self.assertEqual(limit if limit is not None else spec.newer_fields.get("backoffLimitPerIndex"), 0)
        pod = spec.template.spec
        self.assertEqual(pod.restart_policy, "Never")
        c = pod.containers[0]
        env = {e.name: e.value for e in c.env}
        self.assertEqual(env["TIDELOAD_NODES"], str(spec.completions))
        self.assertIn("node=auto", c.args)
        self.assertTrue(any(a.startswith("json=/results/") and "$(JOB_COMPLETION_INDEX)" in a for a in c.args))
        self.assertTrue(any(a.startswith("start=") for a in c.args))
        self.assertFalse(any(e.name == "MYSQL_PWD" and e.value for e in c.env), "a password in clear")
        mounts = {v.mount_path: v.name for v in c.volume_mounts}
        volumes = {v.name: v for v in pod.volumes}
        self.assertEqual(volumes[mounts["/script"]].config_map.name, m["ConfigMap"].metadata.name)
        self.assertIsNotNone(volumes[mounts["/results"]].persistent_volume_claim)

    def test_merge_job(self):
        job = load("merge-job.yaml")["Job"]
        c = job.spec.template.spec.containers[0]
        line = " ".join(c.command + c.args)
        self.assertIn("tideload merge /results/fleet.json /results/node-*.json", line)
        claim = job.spec.template.spec.volumes[0].persistent_volume_claim.claim_name
        self.assertEqual(claim, load("indexed-job.yaml")["Job"].spec.template.spec.volumes[1]
                         .persistent_volume_claim.claim_name)

    def test_pod_command_line_becomes_its_node(self):
        """Runs the container's command line as pods 0 and 2 of 3 would,
        with a short script, and reads which node each became."""
        m = load("indexed-job.yaml")
        c = m["Job"].spec.template.spec.containers[0]
        with open(os.path.join(SANDBOX, "env")) as f:
            env_file = f.read()
        conn = shlex.split(re.search(r"^TIDELOAD_CONN=(.*)$", env_file, re.M).group(1))[0]
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "script"))
            os.mkdir(os.path.join(d, "results"))
            with open(os.path.join(d, "script", "workload.tl"), "w") as f:
                f.write("OPTION LOOP 3\nBEGIN\nselect 1;\nEND\n")
            start = str(int(time.time()) + 2)
            procs = []
            for index in (0, 2):
                env = {e.name: e.value for e in c.env if e.value is not None}
                env.update({"JOB_COMPLETION_INDEX": str(index), "TIDELOAD_USER": conn, "TIDELOAD_DEGREE": "2",
                            "TIDELOAD_START": start})
                args = [expand(a, env).replace("=/script/", "=" + d + "/script/")
                        .replace("=/results/", "=" + d + "/results/") for a in c.args]
                self.assertEqual(c.command, ["tideload"])
                procs.append(subprocess.Popen([BIN] + args, env=dict(os.environ, **env), stdout=subprocess.DEVNULL,
                                              stderr=subprocess.PIPE, text=True))
            for p in procs:
                _, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 0, err)
            for index in (0, 2):
                with open(os.path.join(d, "results", f"node-{index}.json")) as f:
                    run = json.load(f)["run"]
                self.assertEqual(run["node"], {"index": index + 1, "count": 3})
                self.assertEqual(run["degree"], 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
