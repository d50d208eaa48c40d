#!/usr/bin/env bash
# Builds an nginx module against Debian's nginx-dev tree, the way Debian
# builds its own dynamic modules, so that it loads into /usr/sbin/nginx: the
# signing service's module, and the benchmarks' reference module beside it.
#
#   build-module.sh WORK_DIR MODULE_DIR OUTPUT_SO ["DISPATCHER_LIBS"]
#   build-module.sh --configure-only WORK_DIR MODULE_DIR ["DISPATCHER_LIBS"]
#
# MODULE_DIR holds the module's nginx "config", whose ngx_addon_name names
# the module; DISPATCHER_LIBS reaches it as QUOLT_DISPATCHER_LIBS. WORK_DIR
# receives a copy of /usr/share/nginx/src, configured once for that module;
# later runs only compile and link again. --configure-only stops there: a
# build runs it as a step of its own, which needs none of the libraries the
# module links, so that nginx's minute of configure tests runs beside the
# compilation of those libraries rather than after them.
set -euo pipefail

configure_only=false
if [[ "${1:-}" == "--configure-only" ]]; then
  configure_only=true
  shift
fi
work=$1
module_dir=$2
if $configure_only; then
  output=
  export QUOLT_DISPATCHER_LIBS=${3:-}
else
  output=$3
  export QUOLT_DISPATCHER_LIBS=${4:-}
fi
tree=/usr/share/nginx/src
module=$(sed -n 's/^ngx_addon_name=//p' "$module_dir/config")
if [[ -z "$module" ]]; then
  echo "build-module.sh: $module_dir/config names no ngx_addon_name" >&2
  exit 1
fi
stamp="$work/.configured-with"
wanted="$(cat "$module_dir/config") $QUOLT_DISPATCHER_LIBS"

if [[ ! -f "$work/objs/Makefile" || ! -f "$stamp" || "$(cat "$stamp")" != "$wanted" ]]; then
  rm -rf "$work"
  mkdir -p "$work"
  cp -r "$tree/." "$work/"
  (
    cd "$work"
    # shellcheck disable=SC1091
    . ./conf_flags
    ./configure "${NGX_CONF_FLAGS[@]}" --add-dynamic-module="$module_dir" >configure.log 2>&1 ||
      { cat configure.log >&2; exit 1; }
  )
  printf '%s' "$wanted" >"$stamp"
fi
if $configure_only; then
  touch "$stamp"
  exit 0
fi

# Libraries the module links are not in nginx's dependency list: link anew.
rm -f "$work/objs/$module.so"
make -s -C "$work" -f objs/Makefile modules >"$work/make.log" 2>&1 || { cat "$work/make.log" >&2; exit 1; }
cp "$work/objs/$module.so" "$output"
