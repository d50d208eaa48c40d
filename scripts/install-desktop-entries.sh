#!/usr/bin/env bash
# Makes the control panel of a host folder startable from the desktop: a menu
# entry in the user's applications folder and an autostart entry that starts
# it in the tray at log-in. An autostart entry the user has switched off
# (Hidden=true, or X-GNOME-Autostart-enabled=false) stays off: only its
# program path is brought up to date.
#
#   install-desktop-entries.sh HOST_FOLDER
set -euo pipefail

host=$(realpath "$1")
panel="$host/QSHControlPanel"
if [[ ! -x "$panel" ]]; then
  exit 0
fi
name=quolt-signer-control-panel.desktop
applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
autostart="${XDG_CONFIG_HOME:-$HOME/.config}/autostart"
mkdir -p "$applications" "$autostart"

# The Exec key's quoting: the path in double quotes (the folder name holds
# blanks) with ", `, $ and \ escaped, then every backslash doubled, since the
# file's own string escapes are read first.
quoted=$(printf '%s' "$panel" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g')
exec_line="Exec=\"$quoted\""

entry() {
  cat <<ENTRY
[Desktop Entry]
Type=Application
Name=QUOLT Signer Control Panel
Name[ru]=Панель управления QUOLT Signer
Comment=Starts, stops and configures the local signing service
Comment[ru]=Запуск, остановка и настройка локального сервиса подписи
$exec_line$1
Icon=$host/panel-icon.png
Terminal=false
Categories=Utility;Security;
ENTRY
}

write() {
  local file=$1
  shift
  "$@" >"$file.new"
  mv -f "$file.new" "$file"
}

write "$applications/$name" entry ""
if [[ -f "$autostart/$name" ]]; then
  replacement=$(printf '%s' "$exec_line --silent" | sed -e 's/[\\&|]/\\&/g')
  sed -i "s|^Exec=.*|$replacement|" "$autostart/$name"
else
  write "$autostart/$name" entry " --silent"
  printf 'X-GNOME-Autostart-enabled=true\n' >>"$autostart/$name"
fi
echo "Control panel: in the applications menu, and started at log-in ($autostart/$name)."
