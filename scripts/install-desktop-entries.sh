#!/usr/bin/env bash
# Makes the control panel of a host folder startable from the desktop: a menu
# entry in the user's applications folder and an autostart entry that starts
# it in the tray at log-in. An autostart entry the user has switched off
# (Hidden=true, or X-GNOME-Autostart-enabled=false) stays off: only its
# program path is brought up to date.
#
#   install-desktop-entries.sh HOST_FOLDER
#
# The autostart entry names a program the session runs at every log-in, so
# the entries and their folders are the user's alone whatever the umask it
# was started under (make run may hand down 0): another local user who could
# edit Exec= would run his program as this user.
set -euo pipefail
umask 077

host=$(realpath "$1")
panel="$host/QSHControlPanel"
if [[ ! -x "$panel" ]]; then
  exit 0
fi
name=quolt-signer-control-panel.desktop
applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
autostart="${XDG_CONFIG_HOME:-$HOME/.config}/autostart"
mkdir -p "$applications" "$autostart"
for folder in "$applications" "$autostart"; do
  if [[ -L "$folder" || ! -O "$folder" ]]; then
    echo "$folder is a link or not yours: no desktop entries written." >&2
    exit 1
  fi
  chmod 700 "$folder"
done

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

# Written to a new file of its own (mktemp: 0600, never an existing name)
# and renamed into place with the given mode.
write() {
  local file=$1 mode=$2
  shift 2
  local new
  new=$(mktemp "$file.XXXXXX")
  "$@" >"$new"
  chmod "$mode" "$new"
  mv -f "$new" "$file"
}

autostart_entry() {
  if [[ -f "$autostart/$name" ]]; then
    replacement=$(printf '%s' "$exec_line --silent" | sed -e 's/[\\&|]/\\&/g')
    sed "s|^Exec=.*|$replacement|" "$autostart/$name"
  else
    entry " --silent"
    printf 'X-GNOME-Autostart-enabled=true\n'
  fi
}

write "$applications/$name" 644 entry ""
write "$autostart/$name" 600 autostart_entry
echo "Control panel: in the applications menu, and started at log-in ($autostart/$name)."
