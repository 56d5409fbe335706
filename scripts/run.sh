#!/usr/bin/env bash
# make run: installs the service under the service manager (started when none runs), starts
# it and prints its status. Running it again keeps what is installed and running.
set -euo pipefail
bin="$1/bin"
"$bin/tov-service" version
state="$("$bin/tov-service" status)"
if [[ "$state" == *"：没装"* ]]; then
  "$bin/tov-service" install
  state="$("$bin/tov-service" status)"
fi
if [[ "$state" != *"状态: 运行中"* ]]; then
  "$bin/tov-service" start
fi
"$bin/tov-service" status
