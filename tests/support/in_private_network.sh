#!/bin/sh
# Runs a command inside a fresh private network namespace with only loopback up, so nothing a
# test sends can leave this machine.
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
