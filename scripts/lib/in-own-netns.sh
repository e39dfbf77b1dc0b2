#!/usr/bin/env bash
# in-own-netns.sh COMMAND [ARG...]
# Runs COMMAND in a new network namespace with only loopback, up, and with
# HOSTAGENT_OWN_NETNS=1 in its environment: for the tests that start agents
# or daemons, so that what they listen on is reachable from nowhere else and
# clashes with nothing of the machine's. As root the network namespace alone
# is new; for another user it sits in a new user namespace that maps only
# that user. Exits 77 with one "SKIP: ..." line where the machine lets only
# root make one and this is not root; a namespace that root cannot make is a
# failure (exit 1).
set -euo pipefail
[ $# -ge 1 ] || {
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
}
command -v ip >/dev/null || {
  echo "SKIP: no ip here (Debian package iproute2), for a network namespace of the test's own" >&2
  exit 77
}
if [ "$(id -u)" = 0 ]; then
  exec unshare --net -- env HOSTAGENT_OWN_NETNS=1 sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
# The namespace's capabilities are kept across the exec of sh so that it can
# bring loopback up, and dropped before COMMAND, which runs as the user did.
flags=(--user --map-current-user --keep-caps --net)
why=$(unshare "${flags[@]}" true 2>&1) || {
  echo "SKIP: this machine lets only root make a network namespace: unshare: $why" >&2
  exit 77
}
exec unshare "${flags[@]}" -- env HOSTAGENT_OWN_NETNS=1 sh -c \
  'ip link set lo up && exec setpriv --inh-caps=-all --ambient-caps=-all -- "$0" "$@"' "$@"
