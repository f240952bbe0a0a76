/* Loads the shared library with dlopen, starts and ends an environment in
 * it, closes it with dlclose and checks that it is no longer mapped.
 *
 * Usage: unload LIBRARY
 * Exits 0 when the library is gone after dlclose, 1 otherwise. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int mapped(const char *path)
{
    FILE *maps = fopen("/proc/self/maps", "r");
    char line[PATH_MAX + 256];
    int found = 0;
    if (!maps)
        return -1;
    while (!found && fgets(line, sizeof line, maps)) {
        char *name = strchr(line, '/');
        if (name) {
            name[strcspn(name, "\n")] = '\0';
            found = strcmp(name, path) == 0;
        }
    }
    fclose(maps);
    return found;
}

int main(int argc, char **argv)
{
    char path[PATH_MAX];
    void *library;
    void *(*begin)(void *);
    void (*end)(void *);
    void *env;

    if (argc != 2 || !realpath(argv[1], path)) {
        fprintf(stderr, "usage: unload LIBRARY\n");
        return 1;
    }
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    *(void **)&begin = dlsym(library, "QXInitialize");
    *(void **)&end = dlsym(library, "QXDeinitialize");
    if (!begin || !end || mapped(path) != 1) {
        fprintf(stderr, "the library is not loaded as expected\n");
        return 1;
    }
    env = begin(NULL);
    if (!env) {
        fprintf(stderr, "QXInitialize failed\n");
        return 1;
    }
    end(env);
    if (dlclose(library) != 0) {
        fprintf(stderr, "dlclose: %s\n", dlerror());
        return 1;
    }
    if (mapped(path) != 0) {
        fprintf(stderr, "%s is still mapped after dlclose\n", path);
        return 1;
    }
    printf("%s unmapped after dlclose\n", path);
    return 0;
}
