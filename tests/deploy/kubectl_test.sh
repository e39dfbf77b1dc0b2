#!/usr/bin/env bash
# kubectl_test.sh MANIFEST CACHE_DIR
# The DaemonSet as Debian's kubectl reads it, without a cluster: decoded into
# Kubernetes' own API types (kubectl set env --local), it must come out with
# every field it went in with, so that a misspelt or misplaced field (which
# the types drop) or a value of the wrong type (which they refuse) fails here
# rather than at `kubectl apply`. `kubectl apply --dry-run=client` and
# `kubectl create --dry-run=client` cannot do this without an API server:
# both ask the server which resources exist before they read the file.
#
# Debian's kubectl is in KUBECTL_PACKAGES (kubernetes-client on Debian 12,
# kubectl from Debian 13 on). Where it is not installed (a machine
# may have a kubectl of another origin at /usr/bin/kubectl, which the package
# would overwrite and so does not install), its package is fetched from
# Debian's mirror and unpacked under CACHE_DIR, not installed.
#
# Exit 77 (skipped) where Debian's kubectl cannot be had here.
set -euo pipefail
manifest=$1
cache=$2
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*" >&2
  exit 77
}
command -v jq >/dev/null || skip "no jq here (scripts/test installs it)"
. "$(dirname "$0")/../../scripts/lib/ensure-packages.sh"
package=${KUBECTL_PACKAGES[0]}

if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
  kubectl=/usr/bin/kubectl
else
  candidate() { apt-cache policy "$package" 2>/dev/null | sed -n 's/^ *Candidate: //p'; }
  version=$(candidate)
  if [ -z "$version" ] || [ "$version" = "(none)" ]; then
    # Package lists that do not know it yet (a fresh machine).
    [ "$(id -u)" = 0 ] || skip "$package is not installed and this user cannot update apt's lists"
    apt-get update -q >/dev/null 2>&1 || skip "apt-get update failed"
    version=$(candidate)
  fi
  [ -n "$version" ] && [ "$version" != "(none)" ] || skip "no $package in this machine's package sources"
  dir=$cache/$package-$version
  kubectl=$dir/usr/bin/kubectl
  if [ ! -x "$kubectl" ]; then
    mkdir -p "$cache" 2>/dev/null || skip "$package is not installed, and $cache cannot be written"
    fetch=$(mktemp -d "$cache/fetch.XXXXXX")
    trap 'rm -rf "$fetch"' EXIT
    (cd "$fetch" && apt-get download -q "$package=$version") >"$fetch/log" 2>&1 ||
      skip "apt-get download $package=$version failed: $(tail -2 "$fetch/log")"
    dpkg-deb -x "$fetch"/*.deb "$fetch/root" || fail "dpkg-deb -x of $package"
    [ -x "$fetch/root/usr/bin/kubectl" ] || fail "$package=$version holds no usr/bin/kubectl"
    rm -rf "$dir"
    mv "$fetch/root" "$dir"
  fi
fi
out=$("$kubectl" version --client 2>&1) || fail "$kubectl does not run: $(tail -2 <<<"$out")"
# No configuration: nothing here may reach a cluster.
k() { KUBECONFIG=/dev/null "$kubectl" "$@"; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp" ${fetch:+"$fetch"}' EXIT

# The file's documents as they are (kubectl keeps unknown fields here), one
# JSON object each.
k label --local -f "$manifest" hostagent-check=1 -o json >"$tmp/as-written.json" 2>"$tmp/err" ||
  fail "kubectl cannot read $manifest: $(cat "$tmp/err")"
[ "$(jq -rs 'map(.kind) | sort | join(" ")' "$tmp/as-written.json")" = "DaemonSet Namespace" ] ||
  fail "documents: $(jq -rs 'map(.kind) | join(" ")' "$tmp/as-written.json")"
jq 'select(.kind == "DaemonSet")' "$tmp/as-written.json" >"$tmp/daemonset.json"

# Through the API types.
k set env --local -f "$tmp/daemonset.json" HOSTAGENT_KUBECTL_CHECK=1 -o json >"$tmp/typed.json" 2>"$tmp/err" ||
  fail "the DaemonSet does not decode into Kubernetes' types: $(cat "$tmp/err")"
# Every leaf as written, in the typed object with its value; a zero value
# (false, 0, "") may be left out, as the types leave their defaults out.
lost=$(jq -n --slurpfile in "$tmp/daemonset.json" --slurpfile out "$tmp/typed.json" -r '
  $in[0] | paths(type != "object" and type != "array") as $p
  | ($in[0] | getpath($p)) as $v | ($out[0] | getpath($p)) as $w
  | select($w != $v and ($w != null or ($v != false and $v != 0 and $v != "" and $v != null)))
  | ($p | map(tostring) | join(".")) + " = " + ($v | tojson)')
[ -z "$lost" ] || fail "fields that Kubernetes' types do not keep (misspelt or misplaced?):
$lost"
[ "$(jq -r '.spec.template.spec.containers[0].env[-1].name' "$tmp/typed.json")" = HOSTAGENT_KUBECTL_CHECK ] ||
  fail "kubectl did not read the pod template"

echo "kubectl: $("$kubectl" version --client --short 2>/dev/null || echo "$package") decodes the DaemonSet into its types and drops nothing; ok" >&2
