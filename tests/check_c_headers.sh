#!/bin/sh
# Compiles link/velotrix.h and every C header of the library on its own as
# C11 (each included twice, so that a missing include guard shows too), and
# checks that velotrix.h includes nothing but <stddef.h> and <stdint.h>.
# velotrix.h, the header an installed user gets, also compiles on its own as
# C99 and as C++11, and names no header of the library's modules.
# Headers that hold C++ (a namespace, a template, a class or a C++ standard
# header) are passed over. velotrix.h is compiled as strict ISO C; the module
# headers may use POSIX types, so they get _POSIX_C_SOURCE.
#
# Usage: check_c_headers.sh SOURCE_DIR [C_COMPILER [CXX_COMPILER]]
# Exits 0 when every header compiles cleanly, 1 otherwise.

src=${1:?usage: check_c_headers.sh SOURCE_DIR [C_COMPILER [CXX_COMPILER]]}
cc=${2:-cc}
cxx=${3:-c++}
flags="-std=c11 -pedantic-errors -Werror -Wall -Wextra -fsyntax-only"
status=0

compile() { # compile HEADER EXTRA_FLAGS
    if ! printf '#include "%s"\n#include "%s"\n' "$1" "$1" |
        $cc $flags $2 -I"$src" -x c - -o /dev/null; then
        echo "not a self-contained C11 header: $1"
        status=1
    fi
}

public=link/velotrix.h
extra=$(grep -E '^[[:space:]]*#[[:space:]]*include' "$src/$public" |
        grep -vE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(stddef|stdint)\.h>')
if [ -n "$extra" ]; then
    echo "$public may include only <stddef.h> and <stdint.h>, not:"
    echo "$extra"
    status=1
fi
compile "$public" ""
# The public header as C99 and C++11 (strict ISO, as in a consumer's build).
if ! printf '#include "%s"\n#include "%s"\n' "$public" "$public" |
    $cc -std=c99 -pedantic-errors -Werror -Wall -Wextra -fsyntax-only -I"$src" -x c - -o /dev/null; then
    echo "not a self-contained C99 header: $public"
    status=1
fi
if ! printf '#include "%s"\n#include "%s"\nint main() { return QXERR_OK; }\n' "$public" "$public" |
    $cxx -std=c++11 -pedantic-errors -Werror -Wall -Wextra -fsyntax-only -I"$src" -x c++ - -o /dev/null; then
    echo "not a self-contained C++11 header: $public"
    status=1
fi
# Its comments send no reader to the library's own headers.
named=$(grep -nE '(base|link|text|runtime|net|devices)/[A-Za-z0-9_/]*\.h' "$src/$public")
if [ -n "$named" ]; then
    echo "$public names internal headers:"
    echo "$named"
    status=1
fi

checked=1
for dir in base link text runtime net devices; do
    [ -d "$src/$dir" ] || continue
    for path in $(cd "$src" && find "$dir" -name '*.h' | sort); do
        [ "$path" = "$public" ] && continue
        if grep -qE '^[[:space:]]*(namespace|template[[:space:]]*<|class[[:space:]])|^[[:space:]]*#[[:space:]]*include[[:space:]]*<[a-z_]+>' \
            "$src/$path"; then
            continue
        fi
        compile "$path" "-D_POSIX_C_SOURCE=200809L"
        checked=$((checked + 1))
    done
done

echo "$checked headers checked"
exit $status
