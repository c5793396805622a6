#!/bin/sh
# The linker launcher of the floor checks: runs the link of floor_check_<folder> as given and, when it
# fails, says in one line what that failure means, under the linker's own undefined references.
# Usage (set by CMakeLists.txt): sh tools/floor_link.sh <folder> <link command...>
folder=$1
shift
"$@"
status=$?
if [ "$status" -ne 0 ]; then
  echo "floor_check_$folder failed to link: src/$folder uses a symbol of a folder it does not stand on (named in the undefined references above); what each folder stands on is STANDS_ON_<folder> in CMakeLists.txt, the floors are QUILLMERE_FLOORS there and in the README's Layout" >&2
fi
exit "$status"
