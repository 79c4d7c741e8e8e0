#!/usr/bin/env bash
# The folders under src/ depend one way: a folder may include headers only of
# the folders after it in this order (and the public headers in include/).
#
#   check_folder_dependencies.sh SOURCE_DIR
set -euo pipefail
source=$1
order=(api dispatch notify directory sender config format base)

rank() {
  local i
  for i in "${!order[@]}"; do [[ ${order[$i]} == "$1" ]] && { echo "$i"; return; }; done
  echo -1
}

failed=0
for dir in "$source"/src/*/; do
  folder=$(basename "$dir")
  from=$(rank "$folder")
  if ((from < 0)); then
    echo "src/$folder is not in the folder order of this check"
    failed=1
    continue
  fi
  while IFS=: read -r file line include; do
    target=${include%%/*}
    [[ $target == "$folder" || $target == larkway ]] && continue
    to=$(rank "$target")
    if ((to <= from)); then
      echo "${file#"$source"/}:$line includes $include: src/$folder may not depend on src/$target"
      failed=1
    fi
  done < <(grep -rnoE '#include "[a-z_]+/[^"]+"' "$dir" | sed -E 's/:#include "([^"]+)"$/:\1/')
done
((failed == 0)) || exit 1
echo "folder dependencies one way: ${order[*]}"
