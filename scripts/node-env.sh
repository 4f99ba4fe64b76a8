# Sourced by the scripts that run npm: puts the Node.js that install-deps.sh fetched, where the
# system's own is too old for the web UI's tools, first on PATH.
if [ -x "$PWD/.cache/node/bin/node" ]; then
  PATH="$PWD/.cache/node/bin:$PATH"
  export PATH
fi
