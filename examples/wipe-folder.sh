#!/bin/sh
# Wipes the contents of one folder; run by the ShellScript action of
# lock-wipe-poweroff.json. The folder below is an EXAMPLE: set your own.
# haltwatch runs this with no arguments; an argument replaces the folder (for
# trying it out on a scratch folder).
#
# Files are overwritten once and removed, then everything else in the folder
# is removed; the folder itself stays. Overwriting is no substitute for disk
# encryption: on flash memory and journaling file systems old copies may
# survive. Nothing outside the folder is touched: symbolic links are removed,
# never followed, and other file systems mounted inside are skipped.
set -u

folder=${1:-/srv/haltwatch-example/secret}

case $folder in
  /*) ;;
  *) echo "wipe-folder.sh: refusing a relative folder: '$folder'"; exit 2 ;;
esac
if [ "$(cd "$folder" 2>/dev/null && pwd -P)" = / ]; then
  echo "wipe-folder.sh: refusing to wipe /"
  exit 2
fi
if [ ! -d "$folder" ] || [ -L "$folder" ]; then
  echo "wipe-folder.sh: $folder is not a folder; nothing wiped"
  exit 1
fi

status=0
find "$folder" -xdev -type f -links 1 -exec shred --iterations=1 --zero --remove -- {} + || status=1
find "$folder" -xdev -mindepth 1 -depth -delete || status=1
exit $status
