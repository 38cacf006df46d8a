#!/bin/sh
# Runs a test in a home of its own, made for it and removed after it: what
# the browser, the toolkit and the desktop session keep in a home (profiles,
# caches, session files) never lands in the running user's.
#
#   own_home.sh <program> [<argument>...]
home=$(mktemp -d "${TMPDIR:-/tmp}/qv-home-XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
HOME=$home
XDG_CONFIG_HOME=$home/.config
XDG_CACHE_HOME=$home/.cache
XDG_DATA_HOME=$home/.local/share
XDG_STATE_HOME=$home/.local/state
export HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME
"$@"
