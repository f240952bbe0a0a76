#!/bin/sh
# Checks the dynamic symbol table of the shared library: its C names are
# exactly the recorded list, every C++ name belongs to a QX... namespace of
# the class library, and no object is GNU-unique (such an object keeps the
# library mapped after dlclose).
#
# Usage: check_symbols.sh LIBRARY NAMES_LIST [NM]
# Exits 0 when the table is as recorded, 1 otherwise.

lib=${1:?usage: check_symbols.sh LIBRARY NAMES_LIST [NM]}
list=${2:?usage: check_symbols.sh LIBRARY NAMES_LIST [NM]}
nm=${3:-nm}
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
status=0

# One line per defined dynamic symbol: type, raw name, demangled name.
"$nm" -D --defined-only "$lib" | awk '{print $2 " " $3}' >"$tmp/raw" || exit 1
"$nm" -D --defined-only -C "$lib" | cut -d' ' -f3- >"$tmp/demangled" || exit 1
paste -d' ' "$tmp/raw" "$tmp/demangled" >"$tmp/symbols"

# AddressSanitizer adds an __odr_asan. indicator beside each exported
# variable; those are the sanitizer's, not the library's.
awk '$2 !~ /^_Z/ && $2 !~ /^__odr_asan\./ {print $2}' "$tmp/symbols" | sort -u >"$tmp/c_names"
sort -u "$list" | grep -v '^$' >"$tmp/recorded"
if ! cmp -s "$tmp/recorded" "$tmp/c_names"; then
    echo "the exported C names differ from $list:"
    comm -13 "$tmp/recorded" "$tmp/c_names" | sed 's/^/  exported, not recorded: /'
    comm -23 "$tmp/recorded" "$tmp/c_names" | sed 's/^/  recorded, not exported: /'
    echo "record a new name in the list (with the reason in the commit), or make it static or hidden"
    status=1
fi

awk '$2 ~ /^_Z/' "$tmp/symbols" | cut -d' ' -f3- |
    grep -vE '^((vtable|VTT|typeinfo|typeinfo name) for |(non-)?virtual thunk to )?QX[A-Za-z0-9_]*::' >"$tmp/foreign"
if [ -s "$tmp/foreign" ]; then
    echo "C++ symbols exported outside the QX... namespaces:"
    sed 's/^/  /' "$tmp/foreign"
    status=1
fi

awk '$1 == "u" {print $2}' "$tmp/symbols" >"$tmp/unique"
if [ -s "$tmp/unique" ]; then
    echo "GNU-unique objects exported:"
    sed 's/^/  /' "$tmp/unique"
    status=1
fi

echo "$(wc -l <"$tmp/c_names") C names, $(awk '$2 ~ /^_Z/' "$tmp/symbols" | wc -l) C++ names exported"
exit $status
