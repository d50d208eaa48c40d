#!/usr/bin/env bash
# Builds an nginx module against Debian's nginx-dev tree, the way Debian
# builds its own dynamic modules, so that it loads into /usr/sbin/nginx: the
# signing service's module, and the benchmarks' reference module beside it.
#
#   build-module.sh WORK_DIR MODULE_DIR OUTPUT_SO ["DISPATCHER_LIBS"]
#
# MODULE_DIR holds the module's nginx "config", whose ngx_addon_name names
# the module; DISPATCHER_LIBS reaches it as QUOLT_DISPATCHER_LIBS. WORK_DIR
# receives a copy of /usr/share/nginx/src, configured once for that module;
# later runs only compile and link again.
set -euo pipefail

work=$1
module_dir=$2
output=$3
export QUOLT_DISPATCHER_LIBS=${4:-}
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

# Libraries the module links are not in nginx's dependency list: link anew.
rm -f "$work/objs/$module.so"
make -s -C "$work" -f objs/Makefile modules >"$work/make.log" 2>&1 || { cat "$work/make.log" >&2; exit 1; }
cp "$work/objs/$module.so" "$output"
