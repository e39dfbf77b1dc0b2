#!/usr/bin/env python3
"""manifests_test.py DEPLOY_DIR

The deployment files as their engines would read them: the compose file, the
swarm stack file and the Kubernetes manifests parsed as YAML (PyYAML when present; otherwise a
structural reading of the indentation that is enough for these files) and
held to what running the agent needs (the Docker socket, the host's network or
port, an unprivileged user with the socket's group, a health probe), and the
Dockerfile's instructions.
"""
import os
import re
import sys

DEPLOY = sys.argv[1]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def read(name):
    with open(os.path.join(DEPLOY, name), encoding="utf-8") as f:
        return f.read()


try:
    import yaml  # type: ignore

    def load_all(text):
        return [d for d in yaml.safe_load_all(text) if d is not None]

except ImportError:
    yaml = None

    def load_all(text):
        # Without PyYAML: the documents must at least be consistently indented
        # block mappings and sequences; the checks below then run on
        # what this reader makes of them.
        return [_Block(doc).parse() for doc in re.split(r"(?m)^---\s*$", text) if doc.strip()]

    class _Block:
        def __init__(self, text):
            self.lines = []
            for raw in text.splitlines():
                line = raw.split(" #")[0].rstrip() if not raw.lstrip().startswith("#") else ""
                if line.strip():
                    self.lines.append((len(line) - len(line.lstrip(" ")), line.strip()))
            self.i = 0

        @staticmethod
        def scalar(s):
            s = s.strip()
            if s.startswith("[") and s.endswith("]"):
                return [_Block.scalar(x) for x in s[1:-1].split(",") if x.strip()]
            if len(s) >= 2 and s[0] == s[-1] and s[0] in "\"'":
                return s[1:-1]
            if s in ("true", "false"):
                return s == "true"
            if re.fullmatch(r"-?\d+", s):
                return int(s)
            return s

        def parse(self, indent=0):
            if self.i >= len(self.lines):
                return None
            ind, text = self.lines[self.i]
            if text.startswith("- "):
                out = []
                while self.i < len(self.lines) and self.lines[self.i][0] == ind and \
                        self.lines[self.i][1].startswith("- "):
                    item = self.lines[self.i][1][2:]
                    if re.match(r"^[\w.\-/]+:(\s|$)", item):
                        # A mapping inside the item: re-read it at its own indentation.
                        self.lines[self.i] = (ind + 2, item)
                        out.append(self.parse(ind + 2))
                    else:
                        self.i += 1
                        out.append(self.scalar(item))
                return out
            out = {}
            while self.i < len(self.lines) and self.lines[self.i][0] == ind:
                key, _, rest = self.lines[self.i][1].partition(":")
                if not _:
                    raise ValueError("not a mapping line: " + self.lines[self.i][1])
                self.i += 1
                if rest.strip():
                    out[key.strip()] = self.scalar(rest)
                elif self.i < len(self.lines) and self.lines[self.i][0] > ind:
                    out[key.strip()] = self.parse(self.lines[self.i][0])
                elif self.i < len(self.lines) and self.lines[self.i][0] == ind and \
                        self.lines[self.i][1].startswith("- "):
                    out[key.strip()] = self.parse(ind)
                else:
                    out[key.strip()] = None
            if self.i < len(self.lines) and self.lines[self.i][0] > ind:
                raise ValueError("bad indentation at: " + self.lines[self.i][1])
            return out


def dig(doc, *path):
    for key in path:
        if isinstance(doc, dict):
            doc = doc.get(key)
        elif isinstance(doc, list) and isinstance(key, int) and key < len(doc):
            doc = doc[key]
        else:
            return None
    return doc


# --- compose.yaml -----------------------------------------------------------
# The host's socket and port come from the shell, with the usual defaults.
SOCKET = "${DOCKER_SOCKET:-/var/run/docker.sock}"
PORT = "${HOSTAGENT_PORT:-8080}"
(compose,) = load_all(read("compose.yaml"))
svc = dig(compose, "services", "hostagent") or {}
check(svc, "compose: no service hostagent")
# No version: docker-compose 1.29 then reads the file as Compose V2 does.
check("version" not in compose, "compose: a version (the current Compose file format has none)")
check(svc.get("network_mode") == "host" or svc.get("ports"), "compose: neither host network nor ports")
check(SOCKET + ":/var/run/docker.sock:ro" in [str(v) for v in svc.get("volumes") or []],
      "compose: the Docker socket is not mounted read-only")
user = str(svc.get("user", ""))
check(re.fullmatch(r"[1-9]\d*(:\d+)?", user) is not None, "compose: not an unprivileged numeric user: " + user)
check(any("DOCKER_GID" in str(g) for g in svc.get("group_add") or []),
      "compose: no group_add for the socket's group")
check(svc.get("read_only") is True, "compose: root file system not read-only")
check(str(dig(svc, "environment", "PORT")) == PORT, "compose: PORT")
check(dig(svc, "healthcheck", "test") == ["CMD", "/hostagent-probe"], "compose: health check")
check(svc.get("restart") in ("unless-stopped", "always", "on-failure"), "compose: no restart policy")

# --- stack.yaml ---------------------------------------------------------------
(stack,) = load_all(read("stack.yaml"))
st = dig(stack, "services", "hostagent") or {}
check(st, "stack: no service hostagent")
check(re.fullmatch(r"3\.[0-9]", str(stack.get("version"))) is not None,
      "stack: docker stack deploy needs a version 3.0 to 3.9")
check(dig(st, "deploy", "mode") == "global", "stack: not one task per node (mode: global)")
check(dig(st, "deploy", "restart_policy", "condition") == "any", "stack: restart policy")
nets = dig(stack, "networks") or {}
check(all(dig(nets, n, "name") == "host" and dig(nets, n, "external") is True for n in st.get("networks") or [])
      and st.get("networks"), "stack: not on the host's network")
check({"type": "bind", "source": SOCKET, "target": "/var/run/docker.sock", "read_only": True}
      in (st.get("volumes") or []), "stack: the Docker socket is not bound read-only")
check(re.fullmatch(r"[1-9]\d*:\$\{DOCKER_GID[:\-}].*", str(st.get("user", ""))) is not None,
      "stack: the user's group is not the socket's (DOCKER_GID)")
check(st.get("read_only") is True, "stack: root file system not read-only")
check(st.get("healthcheck") == svc.get("healthcheck"), "stack: health check differs from compose's")
check(st.get("environment") == svc.get("environment"), "stack: environment differs from compose's")
check(st.get("image") == svc.get("image"), "stack: image differs from compose's")

# --- kubernetes/daemonset.yaml ----------------------------------------------
docs = load_all(read("kubernetes/daemonset.yaml"))
kinds = {d.get("kind"): d for d in docs}
ds = kinds.get("DaemonSet") or {}
check(ds.get("apiVersion") == "apps/v1", "daemonset: apiVersion")
check("Namespace" not in kinds or dig(ds, "metadata", "namespace") == dig(kinds["Namespace"], "metadata", "name"),
      "daemonset: not in the namespace the file creates")
labels = dig(ds, "spec", "template", "metadata", "labels") or {}
selector = dig(ds, "spec", "selector", "matchLabels") or {}
check(selector and all(labels.get(k) == v for k, v in selector.items()),
      "daemonset: the selector does not match the pod labels")
pod = dig(ds, "spec", "template", "spec") or {}
check(pod.get("hostNetwork") is True, "daemonset: not on the host network")
check(dig(pod, "securityContext", "runAsNonRoot") is True, "daemonset: may run as root")
check(isinstance(dig(pod, "securityContext", "supplementalGroups"), list),
      "daemonset: no supplemental group for the socket")
volumes = {v.get("name"): v for v in pod.get("volumes") or []}
containers = pod.get("containers") or []
check(len(containers) == 1, "daemonset: one container expected")
c = containers[0] if containers else {}
mounts = {m.get("mountPath"): m.get("name") for m in c.get("volumeMounts") or []}
sock_volume = volumes.get(mounts.get("/var/run/docker.sock")) or {}
check(dig(sock_volume, "hostPath", "path") == "/var/run/docker.sock",
      "daemonset: the Docker socket is not a hostPath mount")
env = {e.get("name"): e.get("value") for e in c.get("env") or []}
port = str(env.get("PORT", "8080"))
check(str(dig(c, "ports", 0, "containerPort")) == port, "daemonset: containerPort is not PORT")
for kind in ("readinessProbe", "livenessProbe"):
    probe = c.get(kind) or {}
    ok = dig(probe, "exec", "command") == ["/hostagent-probe"] or \
        dig(probe, "httpGet", "path") == "/health"
    check(ok, "daemonset: %s is neither /hostagent-probe nor GET /health" % kind)
requests = dig(c, "resources", "requests") or {}
check("cpu" in requests and "memory" in requests, "daemonset: no resource requests")
mem = str(requests.get("memory", ""))
check(re.fullmatch(r"\d+Mi", mem) is not None and int(mem[:-2]) <= 64, "daemonset: memory request not small: " + mem)
check(dig(c, "securityContext", "allowPrivilegeEscalation") is False, "daemonset: privilege escalation")
check(dig(c, "securityContext", "readOnlyRootFilesystem") is True, "daemonset: writable root")

# --- Dockerfile ---------------------------------------------------------------
instructions = []
for line in read("Dockerfile").splitlines():
    if line.strip() and not line.lstrip().startswith("#"):
        word, _, rest = line.strip().partition(" ")
        instructions.append((word.upper(), rest.strip()))
words = [w for w, _ in instructions]
args = dict(instructions)
check(words and words[0] == "FROM" and args["FROM"] == "scratch", "Dockerfile: not FROM scratch")
check(words.count("FROM") == 1, "Dockerfile: more than one stage")
check(re.fullmatch(r"[1-9]\d*:[1-9]\d*", args.get("USER", "")) is not None,
      "Dockerfile: USER is not an unprivileged uid:gid (the image has no passwd)")
check(args.get("ENTRYPOINT") == '["/hostagent"]', "Dockerfile: ENTRYPOINT")
check(args.get("HEALTHCHECK", "").endswith('CMD ["/hostagent-probe"]'), "Dockerfile: HEALTHCHECK")
check(args.get("WORKDIR") == "/etc/hostagent", "Dockerfile: WORKDIR")
check(any(w == "COPY" and a == "env /etc/hostagent/.env" for w, a in instructions),
      "Dockerfile: no .env in the working directory")
check(not any(w in ("RUN", "ADD") for w in words), "Dockerfile: RUN or ADD in an image without a shell")

# --- the systemd unit's essentials (systemd-analyze checks the rest) ------------
unit = read("hostagent.service")
for line in ("ExecStart=/usr/bin/hostagent", "WorkingDirectory=/etc/hostagent", "DynamicUser=yes",
             "SupplementaryGroups=docker", "NoNewPrivileges=yes", "ProtectSystem=strict",
             "ProtectHome=yes", "PrivateTmp=yes", "Restart=on-failure",
             "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6", "WantedBy=multi-user.target"):
    check(re.search("(?m)^" + re.escape(line) + "$", unit), "unit: no " + line)

reader = "PyYAML" if yaml else "the structural reader (no PyYAML)"
if failures:
    print("\n".join("FAIL: " + f for f in failures), file=sys.stderr)
    sys.exit(1)
print("deployment files: ok (YAML read by %s)" % reader, file=sys.stderr)
